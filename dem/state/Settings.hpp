#pragma once
// Scalar settings and mode words of a simulation. Setters store their values
// unchanged unless a rule below says otherwise; a refused call changes nothing.
#include "dem/state/Simulation.hpp"

#include <string>

namespace gralon::dem {

// Both forms refuse (std::invalid_argument) a domain without a finite, positive
// extent on every axis, and non-finite corners. The extent form stores the
// extent as given (not recomputed from the corners), and refuses one too small
// to move the far corner off the origin in float.
void setDomainMinMax(Particles& p, const F3& min, const F3& max);
void setDomainExtent(Particles& p, const F3& extent, const F3& origin, const bool periodic[3]);
void setPeriodic(Particles& p, bool x, bool y, bool z);
// Refuses (std::invalid_argument) a negative count; 0 runs no iteration.
void setSolverIterations(Particles& p, int pos, int vel);
// Refuses (std::invalid_argument) a time step that is not > 0, or infinite.
void setDt(Simulation& sim, float dt);
// Turning sleeping off wakes every body and clears the sleep counters.
void setSleeping(Particles& p, bool enabled, float thresholdScale, int consecutive, float wakeScale,
                 bool wakeOnLostContact, float immovableFrac);
// Refuses a non-finite component; a changed gravity wakes every sleeper.
void setGravity(Particles& p, const F3& g);
// Refuses (std::invalid_argument) a skin that is negative or not finite.
void setVerletSkin(Particles& p, float skinFrac);
void setShellDetection(Simulation& sim, const std::string& mode);
void setRestitutionModel(Particles& p, const std::string& model);
// "off", "onesided", "multilevel"; with measurementModes also "escalate" and "ordered".
void setStabilization(Particles& p, const std::string& mode, bool measurementModes);
void setVelocitySolver(Particles& p, const std::string& name);
void setFusedSweeps(Particles& p, const std::string& mode);

const char* shellDetectionName(const Particles& p);
const char* restitutionModelName(const Particles& p);
const char* stabilizationName(const Particles& p);
const char* velocitySolverName(const Particles& p);
const char* fusedSweepsName(const Particles& p);

}  // namespace gralon::dem
