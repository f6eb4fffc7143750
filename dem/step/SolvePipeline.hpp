#pragma once
// The solve pipeline of one substep, in four profiling regions run in order:
// "dem::solve::prep" (colourings, hub copies, buckets, warm start),
// "dem::solve::vel" (velocity iterations), "dem::solve::stab_fric"
// (stabilisation, commits, friction pass, velocity application) and
// "dem::solve::pos" (position iterations and the position-load commit).
#include "dem/state/Particles.hpp"
#include "dem/step/SubstepUndo.hpp"

#include <string>

namespace gralon::dem {

// Solves the substep whose contacts [0, nContacts) and manifolds
// [0, nManifolds) the driver has just found. nOwned is the owned-particle
// count, realIndices the real body of every slot below numTotal. sleepActive is
// the driver's decision for this substep: the colourings then skip sleeping
// edges and the state's invMass holds the effective inverse masses.
// Throws std::runtime_error with one report per phase when a colouring still
// leaves edges uncoloured after hub splitting.
// With an undo record whose check is set, the check runs between iterations
// and the velocities are kept before the velocity stage writes them.
// touchGap is the gap under which the driver counted a contact into its
// manifold's row; such contacts, stopped while apart, may be pulled closed.
// positionInvMass, when given, is what the position stage moves bodies by in
// place of state.invMass (the stored masses while state.invMass holds the
// sleepers' reduced ones); it must cover every slot state.invMass does.
void solveSubstep(Particles& state, int nContacts, int nManifolds, int nOwned, View<const int*> realIndices,
                  bool sleepActive, SubstepUndo* undo = nullptr, float touchGap = 0.f,
                  View<const float*> positionInvMass = {});

// Largest position correction at which the position iterations stop; sleeping
// contacts that penetrate deeper stay in the position solve.
inline float positionTolerance(const Particles& p) { return 1e-4f * p.baseRadius * p.globalScale; }

// Whether a warm-started colouring with warmColors colours stands against the
// colour count referenceColors of the last cold colouring: always when the
// reference is not positive, else while it needs at most 13/10 of it.
bool warmColoringStands(int warmColors, int referenceColors);

}  // namespace gralon::dem
