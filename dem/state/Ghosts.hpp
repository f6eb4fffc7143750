#pragma once
// Periodic ghost images. On every periodic axis an owned particle within the
// halo of a face gets copies of itself shifted by whole domain extents, written
// into the slots after the owned ones, so that the contact code sees the
// particles across the face as ordinary neighbours; realIndices maps each image
// back to its source.
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Writes the images of the owned rows 0 to n - 1 from the slot held in topGhost
// onwards (the caller sets it, normally to n) and leaves the next free slot in
// it. Per particle and periodic axis the face sign is +1 below lo + halo, else
// -1 above hi - halo, else 0 (also for a non-finite coordinate); every non-zero
// combination of 0 or the sign per axis is one image, taken in the order z
// fastest, x slowest, 0 before the sign. An image that finds no slot below
// `capacity` is dropped and its slot given back, so topGhost never ends above
// the capacity. The slot order of different particles' images depends on thread
// timing.
//
// Returns the slot count the images asked for: the initial topGhost plus every
// image, written or dropped. When it exceeds `capacity`, images were dropped;
// grow the capacity to it and generate again (see generateGhostsWithRegrow).
// gid and materialId are copied only when those views have rows.
int generateGhostsKokkos(int n, int capacity, Domain domain, float halo, V3 pos, Vf invMass, V3 posPred, V3 vel,
                         V3 velPred, V4 quat, V4 quatPred, V3 angVel, V3 angVelPred, Vf scale, Vi shapeId,
                         Vi realIndices, View<int> topGhost, Vi gid, Vu8 materialId);
int generateGhostsKokkos(const ExecSpace& exec, int n, int capacity, Domain domain, float halo, V3 pos, Vf invMass,
                         V3 posPred, V3 vel, V3 velPred, V4 quat, V4 quatPred, V3 angVel, V3 angVelPred, Vf scale,
                         Vi shapeId, Vi realIndices, View<int> topGhost, Vi gid, Vu8 materialId);

// The images of the owned particles with none lost: generates them after the
// numParticles owned rows; if they did not all fit, grows the particle capacity
// to the requested slot count and generates them again. Sets numTotal to the
// slots in use and returns it. Grow the capacity to an estimate beforehand to
// avoid the second pass in the common case.
int generateGhostsWithRegrow(Particles& state, float halo);

}  // namespace gralon::dem
