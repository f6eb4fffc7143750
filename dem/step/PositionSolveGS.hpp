#pragma once
// Coloured Gauss-Seidel position solve: each sweep visits the position graph
// colour by colour and pushes penetrating bodies apart along the contact
// normal by moving their predicted positions (never their orientations).
//
// Every contact accumulates a non-negative multiplier over the substep, so a
// contact that was over-corrected can later pull its bodies back; the update
// is over-relaxed. A work item handles one position unit, its contacts in
// ascending order, so a body pair's contacts stay sequential without atomics;
// units of one colour share no slot, so positions and multipliers are plain
// loads and stores.
#include "dem/coloring/PosUnits.hpp"
#include "dem/collision/ContactC.hpp"
#include "dem/collision/NarrowPhase.hpp"
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Particles.hpp"
#include "dem/step/ContactGap.hpp"
#include "dem/step/PositionRow.hpp"

#include <vector>

namespace gralon::dem {

// Fused execution of a whole sweep or iteration loop in one kernel. This back
// end accepts the descriptions and never runs fused loops.
struct FusedSweepCtx;
struct FusedLoopSpec;

// Inverse masses summing below this make a contact immovable.
inline constexpr float kPositionImmovableMass = 1e-6f;

// What one position correction reads and writes.
struct PositionGSViews {
  View<const PositionRow*> rows;  // by contact, from preparePositionRowsKokkos
  PosUnits units;
  View<const float*> invMass;  // the solve inverse mass
  V3 posPred;
  View<float> maxOverlap;
  Vf multipliers;  // posLambdaContact
  View<float> residual;  // posResidual
  float overRelaxation = 1.5f;
  View<const float*> closable;  // by contact, how far it may pull closed; empty: push only
};

// Slot that solves `body` in unit u under the hub-copy redirection: the end
// that is the unit's first contact's body A takes slotA, the other end slotB;
// a negative entry keeps the body.
KOKKOS_INLINE_FUNCTION int positionSolveSlot(const SlotOverride& redirect, int body, int firstA, int u) {
  if (body == firstA) {
    const int r = redirect.slotA(u);
    return r >= 0 ? r : body;
  }
  if (redirect.slotB.extent(0) > 0) {
    const int r = redirect.slotB(u);
    if (r >= 0) return r;
  }
  return body;
}

// Rows of every contact of units [0, nUnits) (kernel
// "gralon::dem::position_rows"): the solve slots under the redirection and
// the arms and normal turned as contactGapAtPrediction turns them (under the
// same rule), so that a row's gap is that function's to the last bit.
void preparePositionRowsKokkos(View<const ContactC*> contacts, const PosUnits& units, int nUnits,
                               SlotOverride redirect, View<const float* [4]> quatPred, View<const float* [4]> quat,
                               View<PositionRow*> rows, ContactPointRule rule = {});

// Correction of contact c: the multiplier moves by the over-relaxed gap over
// the summed inverse masses and is clamped at 0, and both ends move by their
// share of the change along the current normal. A separated contact with a
// positive multiplier gives part of it back; one with a zero multiplier is
// left alone. A contact with a closable distance may go negative down to the
// multiplier that closes that distance: it pulls its pair together.
KOKKOS_INLINE_FUNCTION void correctContactPositionGS(const PositionGSViews& s, int c) {
  const PositionRow& row = s.rows(c);
  const int a = row.a;
  const int b = row.b;
  const float wA = s.invMass(a);
  const float wB = b < 0 ? 0.f : s.invMass(b);
  const float gap = separationAlong(s.posPred, a, b, row.armA, row.armB, row.normal);
  const float sum = wA + wB;
  const float lambda = s.multipliers(c);
  const float pull = s.closable.extent(0) > 0 ? s.closable(c) : 0.f;
  const float floor = pull > 0.f && sum >= kPositionImmovableMass ? -pull / sum : 0.f;

  if (gap >= 0.f) {
    if (lambda <= floor || sum < kPositionImmovableMass) return;
  } else {
    if (sum < kPositionImmovableMass) return;
    if (gap < 0.f) detail::atomicMaxFloat(&s.maxOverlap(), -gap);
  }
  const float raw = lambda - s.overRelaxation * gap / sum;
  const float next = raw > floor ? raw : floor;  // a NaN gap sets the floor
  const float delta = next - lambda;
  if (delta == 0.f) return;

  s.multipliers(c) = next;
  detail::atomicMaxFloat(&s.residual(), Kokkos::fabs(delta) * sum);
  for (int d = 0; d < 3; ++d) s.posPred(a, d) += wA * delta * row.normal[d];
  if (b >= 0)
    for (int d = 0; d < 3; ++d) s.posPred(b, d) -= wB * delta * row.normal[d];
}

// One sweep over prepared rows, colour by colour, as solvePositionColoredGSKokkos
// describes (which prepares the rows and then runs this).
void sweepPositionRowsKokkos(View<const PositionRow*> rows, const PosUnits& units, int nUnits,
                             View<const int*> unitColor, int nColors, View<const float*> invMass, V3 posPred,
                             View<float> maxOverlap, Vf multipliers, View<const int*> bucketPerm,
                             const std::vector<int>* bucketOffsets, View<float> residual, float overRelaxation,
                             View<const float*> closable = {});

// One sweep over the position colours 0 .. nColors - 1 in order, one launch
// "gralon::dem::solve_position_gs" per colour. With bucketOffsets the launch
// of colour c covers bucketPerm[offsets[c], offsets[c + 1]) (an empty bucket
// launches nothing); without, each launch scans every unit and handles those
// of its colour. Returns false at once, touching nothing, when a fused loop is
// given; true otherwise. invInertia is not read: the correction translates
// only. Throws std::invalid_argument when there are units but no multipliers.
bool solvePositionColoredGSKokkos(View<const ContactC*> contacts, const PosUnits& units, int nUnits,
                                  View<const int*> unitColor, int nColors, View<const float*> invMass, V3 posPred,
                                  View<const float* [4]> quatPred, View<const float* [4]> quat,
                                  View<const float* [3]> invInertia, View<float> maxOverlap, Vf multipliers,
                                  View<const int*> bucketPerm, const std::vector<int>* bucketOffsets,
                                  const FusedSweepCtx* fusedContext, const FusedLoopSpec* fusedLoop,
                                  SlotOverride redirect, View<float> residual, float overRelaxation,
                                  ContactPointRule rule = {});

// What the position loop holds fixed over a substep's iterations.
struct PositionSweepInputs {
  PosUnits units;
  int nUnits = 0;
  int nColors = 0;
  View<const float*> invMass;         // invMassSolve when position copies are active, else invMass
  View<const int*> bucketPerm;        // posPerm
  const std::vector<int>* bucketOffsets = nullptr;  // null: no buckets were built
  bool copiesActive = false;
  View<const float*> closable;  // by contact; empty: contacts only push
  float overRelaxation = 1.f;    // of this sweep
};

// One iteration of the position loop over the rows prepared for the substep
// (positionRows): maxOverlap and posResidual := 0, one sweep with the inputs'
// over-relaxation, then, when the position copies are active, foldPositions()
// (the fold of posPred over the position copy groups into maxConsensus). The
// caller reads posResidual afterwards.
template <class FoldPositions>
void positionSweepGS(Particles& p, const PositionSweepInputs& in, FoldPositions&& foldPositions) {
  ExecSpace space;
  deepCopyOn(space, p.maxOverlap, 0.f);
  deepCopyOn(space, p.posResidual, 0.f);
  sweepPositionRowsKokkos(p.positionRows, in.units, in.nUnits, p.unitColor, in.nColors, in.invMass, p.posPred,
                          p.maxOverlap, p.posLambdaContact, in.bucketPerm, in.bucketOffsets, p.posResidual,
                          in.overRelaxation, in.closable);
  if (in.copiesActive) foldPositions();
}

}  // namespace gralon::dem
