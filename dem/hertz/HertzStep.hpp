#pragma once
// Step driver of the explicit soft-particle (Hertz-Mindlin) engine.
//
// A call advances the owned particles by `substeps` steps of the stored time
// step. Each step adds the pair forces and the wall forces into the force and
// torque accumulators (deltaVel, deltaAngVel) and integrates the committed
// state (pos, vel, angVel, quat) explicitly, clearing the accumulators. The
// pair list and the wall candidates are kept from step to step and from call
// to call and rebuilt, at the start of a block of at most 16 steps, once some
// particle has moved more than half the skin since the last rebuild.
//
// The engine only ever touches the owned particles [0, numParticles): ghost
// slots an impulse step left behind are dropped from the state's slot count.
#include "dem/hertz/HertzLaw.hpp"
#include "dem/hertz/PairLoads.hpp"
#include "dem/hertz/WallContacts.hpp"
#include "dem/state/Simulation.hpp"

#include <functional>

namespace gralon::dem {

// Seconds spent in each stage of one call, filled only while profiling is on.
struct HertzStepProfile {
  double pair = 0.0;
  double wall = 0.0;
  double integrate = 0.0;
  double check = 0.0;
  double rebuild = 0.0;
};

// Called between two blocks of steps, when the state holds whole steps; an
// exception it throws ends the call there (the state stays consistent) and
// leaves the call.
using BetweenBlocks = std::function<void()>;

// step_hertz: refuses to run before set_dt, with a periodic axis, with an
// analytic plane, with more than four walls, or with a particle whose shape id
// is outside the registry; otherwise runs demStepForce on the stored dt.
void stepHertz(Simulation& sim, int substeps, float skinFrac, const BetweenBlocks& betweenBlocks = {});

// The step loop. Throws std::runtime_error for the scene refusals (periodic
// axis, plane, more than four walls) before touching any state.
template <class Law, class Hooks>
void demStepForce(Particles& state, float dt, int substeps, float skinFrac, const Law& law, const Hooks& hooks,
                  const BetweenBlocks& betweenBlocks = {});

extern template void demStepForce<HertzMindlinLaw, SoloForceHooks>(Particles&, float, int, float,
                                                                   const HertzMindlinLaw&, const SoloForceHooks&,
                                                                   const BetweenBlocks&);

// The scene refusals of the step loop, in their order of precedence.
void checkHertzScene(const Particles& state);

// Pair forces of one step: the shape-pair kernel as soon as any registered
// shape has surface points (spheres included), the sphere kernel otherwise.
void hertzPairStage(Particles& state, bool anyShell, float dt);

// Explicit update of the particles [0, n) with invMass > 0: v += (F invMass + g)
// dt, x += v dt; omega += alpha dt (world frame) for equal inertias, and with
// `rotate` the orientation follows the new omega. With `rotate` a body of
// unequal inertias follows Euler's equation instead (the torque's kick, then
// the torque-free turn by the implicit midpoint rule, in double): it turns with
// the midpoint spin and keeps its angular momentum and energy. Clears F and T of every particle in range; fixed
// bodies do not move. The packed records of `bodies`, when it has n rows,
// follow pos, vel and angVel, and their carry takes x += v dt up to what the
// float x could not hold (without records the add is a plain one). With `recordsOnly` (and records, and no
// `rotate`) the records alone are read and advanced and the arrays are left
// as they were (unpackHertzBodiesKokkos brings them up to date).
// Label "gralon::dem::hertz_integrate".
void hertzIntegrateKokkos(int n, V3 pos, V3 vel, View<const float*> invMass, View<const float* [3]> invInertia,
                          F3 gravity, float dt, V3 force, V3 torque, V3 angVel, V4 quat, bool rotate,
                          HertzBodies bodies, bool recordsOnly = false);

// The rest of a step without shapes, one work item per body: the body's row
// loads (pairLoads), then its loads from the walls marked in wallMask (an
// empty mask: no walls), added to its force and torque accumulators; then the
// update of its packed record as hertzIntegrateKokkos does with `recordsOnly`,
// clearing the accumulators. The arrays are left as they were.
// Label "gralon::dem::hertz_advance".
void advanceHertzBodiesKokkos(int n, HertzBodies bodies, const HertzBodyLoads& pairLoads, const WallContacts& walls,
                              View<const int*> wallMask, View<const float* [3]> invInertia, V4 quat, F3 gravity,
                              float dt, V3 force, V3 torque);

// Largest squared distance between rows i < n of the two views, -inf for n = 0.
// Label "gralon::dem::hertz_maxdisp".
float hertzMaxDisp2Kokkos(int n, View<const float* [3]> a, View<const float* [3]> b);

// Smallest of rad[0, n), +inf for n = 0. Label "gralon::dem::hertz_minrad".
float hertzMinRadiusKokkos(View<const float*> rad, int n);

// Whether the profiling line is printed: decided once per process, by the
// presence of GRALON_DEM_HERTZ_PROFILE (any value, empty included).
bool hertzProfileEnabled();

}  // namespace gralon::dem
