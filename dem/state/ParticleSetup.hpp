#pragma once
// Host-side set-up of the particle set: sizing and resetting it, and the
// per-particle setters and getters behind the Python arrays. Every operation
// checks its input completely before the first write.
#include "dem/state/Simulation.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace gralon::dem {

// Sizes the particle set to xyz.size() / 3 and resets every particle: position,
// identity orientation, unit inverse mass and scale, shape 0 with its unit-mass
// inverse inertia, zero velocities, gid = index, every body awake. Leaves
// materials, external loads and the sleep settings alone.
void setPositions(Simulation& sim, const std::vector<float>& xyz);

// `set_positions` from a flat (rows, columns) array with 3 or 4 columns; the
// fourth column is the inverse mass, 0 (either sign) meaning 1.
void setPositionsFromArray(Simulation& sim, const std::vector<float>& values, std::size_t rows, std::size_t columns);

// Validation of a per-particle array of `rows` x `columns` (rank = dimensions
// of the NumPy array) against the particle count; throws the caller's message.
void checkParticleRows(const char* method, std::size_t rank, std::size_t rows, std::size_t columns, int k, int n);
void checkParticleEntries(const char* method, std::size_t rank, std::size_t entries, int n);

// Throws std::invalid_argument "<method>: <what> must be finite" when a value
// is NaN or infinite: one such value spreads to every body it touches.
void checkFinite(const char* method, const char* what, const std::vector<float>& values);

// Copies n rows of k floats into the first rows of a per-particle view.
void writeRows(const V3& view, const std::vector<float>& values);
void writeRows(const V4& view, const std::vector<float>& values);
void writeRows(const Vf& view, const std::vector<float>& values);

void setExternalForces(Particles& p, const std::vector<float>& values);
void setExternalTorques(Particles& p, const std::vector<float>& values);
void clearExternalForces(Particles& p);
void clearExternalTorques(Particles& p);
// The setters below wake each body whose values they change.
void setInvMass(Particles& p, const std::vector<float>& values);
void setScales(Particles& p, const std::vector<float>& values);
void setScalesUniform(Particles& p, float scale);
void setShapeIds(Simulation& sim, const std::vector<int>& ids);

// Per-particle masses: 1 / inverse mass, 0 for fixed bodies (and NaN).
std::vector<float> getMasses(const Particles& p);

}  // namespace gralon::dem
