#pragma once
// Folding of the copy slots after every sweep: the copies of a body drift
// apart in a sweep, and the fold sets every slot of a group back to one value,
// the seed plus the mean change of the active copies. Reseeding copies the
// body's slot to its copies; unfolding returns shared-out budgets to the body.
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Per group, over its active entries: dX = sum of x[s] - (seedx + gshift), dW
// likewise for w; every entry then gets x := gshift + seedx + dX/gk and w :=
// seedw + dW/gk. With `a` (then `b` too) every entry gets a := sum a / gk and
// b := max(0, max b). `residual` (when allocated) is raised to the largest
// distance of an active copy from the new consensus, if above 0. w, a and b
// take part when they have rows. Runs on exec; the seeds are not changed.
void foldCopiesKokkos(CpExec exec, const PhaseCopies& pc, View<float* [3]> x, View<float* [3]> w, View<float*> a,
                      View<float*> b, View<float> residual);

// The velocity phase's fold as one step of the substep pipeline, called after
// each velocity sweep; the pipeline names its instance foldCopiesIfActive.
// It refers to the substep's objects, so it sees the flag and the views as
// they are at each call.
struct FoldCopiesIfActive {
  const bool& active;  // the velocity copies have groups this substep
  const CpExec& exec;
  const PhaseCopies& copies;  // the velocity copies
  Particles& state;           // velPred, angVelPred and maxConsensus
  const Vf& a;                // the shared-out scalar given to the seeding, or empty
  const Vf& b;                // the replicated scalar given to the seeding, or empty

  void operator()() const;
};

// Every entry after a group's first gets x := x[body] + gshift and w :=
// w[body]; the body's row and the seeds stay. Runs on exec.
void reseedCopiesKokkos(CpExec exec, const PhaseCopies& pc, View<float* [3]> x, View<float* [3]> w);

// budget[body] := sum of budget over the group's active entries; the other
// slots keep theirs. Nothing without groups or with an empty budget.
void unfoldOrphanKokkos(const PhaseCopies& pc, View<float*> budget);

}  // namespace gralon::dem
