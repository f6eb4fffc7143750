#pragma once
// The state of one simulation: every per-particle, per-pair, per-contact and
// per-manifold view, the counters kernels update atomically, the shape and wall
// tables, the counts and the settings with their defaults. Views are reference
// counted, so copying the record shares every buffer.
//
// A view member is labelled with its own name ("pos" for pos); views the solve
// pipeline creates lazily carry the prefix "gralon::dem::". Particle slots hold
// the owned particles first, then periodic ghost images (up to numTotal), then
// hub-copy slots.
#include "core/geom/ShapeNode.hpp"
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/copies/PhaseCopies.hpp"
#include "dem/hertz/HertzBodies.hpp"
#include "dem/hertz/PairLoads.hpp"
#include "dem/shapes/ShapeDesc.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Views.hpp"
#include "dem/step/PositionRow.hpp"

#include <cstdint>
#include <vector>

namespace gralon::dem {

using NodeF = core::geom::ShapeNode<float>;

// Axis-aligned domain box, passed by value to ghost generation and the final commit.
struct Domain {
  float lo[3] = {0.f, 0.f, 0.f};
  float hi[3] = {0.f, 0.f, 0.f};
  float L[3] = {0.f, 0.f, 0.f};  // hi - lo
  bool periodic[3] = {false, false, false};
};

// Counters of the hub-copy statistics, in reporting order.
struct SplitStatsCounters {
  int vel_hub_copies = 0;
  int pos_hub_copies = 0;
  int light_hubs = 0;
  int split_bodies_vel = 0;
  int split_bodies_pos = 0;
  std::int64_t unfired_split_contacts = 0;
  std::int64_t drift_migrations = 0;
  int ml_hub_aggregated = 0;
  int vel_iters_used = 0;
  int pos_iters_used = 0;
  int orphan_clamps = 0;
};

struct Particles {
  // --- particle slots (capacity rows) ---
  V3 pos;
  Vf invMass;  // not greater than 0: fixed body
  V4 quat;     // x, y, z, w
  V3 vel;
  V3 angVel;      // world frame
  V3 invInertia;  // principal-frame diagonal; 0 = infinite about that axis
  Vf scale;
  Vf targetScale;
  Vi shapeId;
  V3 posPred;
  V4 quatPred;
  V3 velPred;
  V3 angVelPred;
  V3 deltaPos;
  V4 deltaQuat;
  V3 deltaVel;     // also the Hertz force accumulator
  V3 deltaAngVel;  // also the Hertz torque accumulator
  Vi constraintCounts;
  Vi realIndices;
  Vi gid;
  View<float* [2]> planeFriction;
  Vf rad;
  V3 extForce;
  V3 extTorque;  // world frame

  // --- pair, contact and manifold records ---
  View<int* [2]> pairs;  // pairCapacity rows
  View<ContactC*> contacts;
  View<ManifoldC*> manifolds;

  // --- velocity-graph colouring and warm start (contactCapacity rows unless noted) ---
  Vi manifoldColor;
  Vi prevManifoldColor;
  int refManifoldColorCount = 0;
  Vu64 pairKeys;
  Vu64 prevPairKeys;
  Vi warmFound;  // per manifold: row of its key among the committed ones, or -1
  Vu8 manifoldPersistent;
  int prevManifoldCount = 0;
  Vu8 groundedLevel;  // capacity rows
  Vf lambdaAcc;
  Vf prevLambda;
  Vf vn0;
  V3 vt0;
  V3 lambdaT;
  V3 frictionImpulse;  // per contact: the separate friction pass's impulse on A so far this substep
  // per manifold: the normal load the Jacobi rows put on each face of a
  // boundary manifold on several faces (pgs::boundaryFaces order)
  V3 faceLoad;
  V3 prevLambdaT;
  V3 prevMoment;  // per committed pair: the moment its rows put on body A
  V3 prevNormalSum;  // per committed pair: the normal sum its multiplier scaled
  // Points that held their patch's load (dem/collision/HeldPoints.hpp):
  // whether each contact counted into its manifold, the committed record
  // (prevHeldCount keys, valid with prevManifoldCount) and its scratch.
  Vu8 contactCounted;
  Vu64 prevHeldKeys;
  int prevHeldCount = 0;
  Vi heldPerm;
  Vi commitPos;
  Vf hertzSnPair;  // lazy, pair rows
  Vf hertzSnWall;  // 4 x capacity rows: particle x 4 + wall
  Vf posLambdaContact;
  View<PositionRow*> positionRows;
  Vf posImpulse;
  Vf prevPosImpulse;
  Vf restBank;
  Vf prevRestBank;
  Vf restRel;
  Vf restVPeak;
  Vf prevRestVPeak;
  Vf bodyOrphan;       // capacity rows
  Vf bodyOrphanVPeak;  // capacity rows
  Vu8 prevMatched;
  Vu8 sideFlags;
  Vi heightLevel;  // capacity rows
  Vi levelKey;
  Vi levelPerm;

  // --- multilevel stabilisation ---
  Vi64 mlColorPacked;  // contactCapacity rows, 6 bits per level
  Vi mlParent;         // 5 x capacity rows
  Vf mlInvMassG;       // 4 x capacity rows
  V3 mlVelG;           // 4 x capacity rows
  V3 mlVelG0;          // 4 x capacity rows
  Vf mlMassG;          // 4 x capacity rows
  Vi mlGrp;            // capacity rows
  Vi mlMate;           // capacity rows
  V3 mlOriginG;        // lazy
  V3 mlComOffG;        // lazy
  V3 mlAngG;           // lazy
  V3 mlAngG0;          // lazy
  View<float* [6]> mlInvIG;    // lazy
  View<double* [7]> mlAccD;    // lazy, "gralon::dem::mlAccD"

  // --- Hertz-Mindlin engine ---
  V3 hertzXi;            // lazy, pair rows
  HertzPairLoads hertzRowLoads;   // lazy, pair rows
  HertzLoadIndex hertzLoadIndex;  // built with the pair list
  HertzBodies hertzBodies;        // lazy, packed at every step_hertz call
  Vu64 hertzKeys;        // lazy
  Vu64 hertzPrevKeys;    // lazy
  V3 hertzPrevXi;        // lazy
  V3 hertzXiWall;        // 4 x capacity rows
  Vi hertzWallCand;      // 2 x capacity rows: particle x 8 + wall
  View<int> hertzWallCandCount;
  Vi hertzWallMask;      // lazy, owned particles: bit w set when (i, w) is a wall candidate
  int hertzNumWallCand = 0;
  float hertzShellRadiusFactor = 0.5f;
  V3 hertzRefPos;  // capacity rows
  View<float> hertzDispMax;
  Vf hertzE;   // 8 rows, one per material id
  Vf hertzNu;  // 8 rows
  int hertzPairCount = -1;  // negative: rebuild the pair list before the next step
  int hertzPrevPairCount = 0;
  float hertzListSkin = 0.f;  // skin the current Hertz pair list was built with

  // --- solver modes, materials and the contact-to-manifold map ---
  int stabilizationMode = 1;  // 0 off, 1 onesided, 2 multilevel, 3 escalate, 4 ordered
  int restitutionModel = 0;   // 0 newton, 1 poisson
  MatIdView materialId;       // capacity rows
  PairTableView pairMaterials;  // lazy: 8 x 8 x (restitution, friction)
  Vi contactSlot;

  // --- position-graph colouring and colour buckets ---
  Vi contactColor;
  Vi unitStart;  // contactCapacity + 1 rows
  Vi unitContacts;
  Vi unitColor;
  int numPositionUnits = 0;
  Vu64 contactKeys;
  Vu64 prevContactKeys;
  Vi prevContactColor;
  Vi posCommitPerm;
  int prevContactKeyCount = 0;
  // Where each lower slot's keys start among prevContactKeys, for slots
  // [0, prevContactLeadSlots]; a search hint only.
  Vi prevContactLeadStart;
  int prevContactLeadSlots = -1;
  int refContactColorCount = 0;
  Vi velPerm;
  Vi commitPerm;
  Vi bucketCursor;  // 64 rows
  Vi mlBucketPerm;  // 0 rows until the multilevel mode grows it
  Vi posPerm;
  Vi64 bodyWinner;      // capacity rows
  Vu64 bodyColorMask;   // capacity rows

  // --- island sleeping ---
  Vu8 asleep;
  Vu8 sleepCounter;
  Vu8 sleepWakeFront;  // per slot, scratch of a substep: touched by a wall moved since the last substep
  Vu8 sleepSupported;  // per slot, scratch of a substep: a support below carried the body
  Vu8 sleepPushed;  // per slot, scratch of a substep: the position solve still pushes the body
  Vu8 sleepYield;  // per slot: a sleeper the position stage moves in the next substep (a grain is pinched against it)
  // per slot: a sleeper's deepest overlap (the least since it went deep, this substep's, substeps without progress)
  View<float* [3]> sleepOverlap;
  Vf invMassPos;  // per slot, scratch of a substep: the inverse masses the position stage moves bodies by
  V3 sleepLoad;  // per slot: what awake partners pressed on a sleeper with, gathered until its next judgement
  Vf sleepHold;  // per slot, scratch of a substep: how well a loaded sleeper's supports carry its load
  Vi sleepHoldBest;  // per slot, scratch of a substep: the manifold of a loaded sleeper's best support
  Vu8 sleepMovingWall;  // per slot: held by a moving or moved boundary in this substep, directly or through contacts
  Vi sleepCurCount;
  Vi sleepPrevCount;
  Vf invMassEff;
  V3 invInertiaEff;
  Vu8 manifoldSleep;  // contactCapacity rows
  Vu8 contactSleep;   // contactCapacity rows
  bool sleeping = true;
  float sleepThresholdScale = 2.0f;
  float sleepWakeScale = 40.0f;
  int sleepConsecutive = 64;
  bool wakeOnLostContact = false;
  // Inside the solve a sleeper's own supports are masked out, so whatever an
  // awake grain resting on it does moves it; its velocity is dropped at the
  // next freeze but the move is kept, and the grain, left moving with it,
  // creeps on without end (at about g dt x the factor, 0.1 mm/s at dt 1e-3
  // with a factor of 0.01) until it slips off an edge. Immovable sleepers
  // hold it as their supports would.
  float immovableFrac = 0.f;
  bool externalForceFlag = false;
  bool externalTorqueFlag = false;
  // Some movable body may have unequal inertias, so that the integrator must
  // read the inverse inertias to turn it (false only while a step call knows
  // that none has).
  bool unequalInertia = true;
  // Set once a zero-copy array over pos, vel or invMass has been handed out;
  // sleeperRecord then holds each sleeper's pos, vel and invMass as the last
  // substep left them (lazy, numParticles rows).
  bool callerViewsOut = false;
  View<float* [7]> sleeperRecord;
  // Walls placed or given a new velocity since the last substep (1 per wall
  // index; lazy, wall count rows); their sleepers wake at the next substep.
  Vu8 wallMoved;
  bool wallsMoved = false;

  // --- Verlet cache, switches and scalar counters ---
  V3 impRefPos;  // capacity rows
  Vf verletBuildReach;  // capacity rows: each body's detection reach at the last build
  Vf strikerSpeed;  // capacity rows: fastest speed of a body that may strike this one in the substep
  Vf priorReachSpeed;  // capacity rows: each body's reach speed (own or a striker's) in the last substep
  int verletState = -1;  // cached pair count; -1 = no valid list
  float verletBuildRadius = 0.f;
  float verletBuildSkin = 0.f;  // the broad-phase skin of the last build, v not included
  float verletSkinFrac = 0.f;  // 0 = Verlet cache off
  bool cudaGraphs = true;
  int fusedSweeps = -1;  // -1 auto, 1 on, 0 off
  bool incrementalColoring = true;
  View<int> pairCount;
  View<int> contactCount;
  View<int> manifoldCount;
  View<int> topGhost;
  View<float> maxOverlap;
  View<float> posResidual;
  float positionOverRelaxation = 1.5f;  // of the first half of the position sweeps; the rest are plain
  View<float> maxApproach;
  View<float> maxApproachQS;
  View<float> maxConsensus;

  // --- device copies of the shape and wall tables (host copies are the masters) ---
  View<ShapeDesc*> shapes;
  ShellView shell;
  // 1 where a shell point repeats an earlier point of its own shape (a ring's
  // rims, a box's edges and corners): the pair probes skip it.
  Vu8 shellTwin;
  View<PlaneP*> planes;
  GridView sdfGrid;
  View<WallSdf*> walls;
  GridView wallGrid;
  View<NodeF*> wallNodes;
  View<NodeF*> shapeNodes;

  // --- counts ---
  int capacity = 0;
  int numParticles = 0;
  int numTotal = 0;
  int pairCapacity = 0;
  int contactCapacity = 0;
  int numPlanes = 0;
  int numWalls = 0;
  int maxShellPoints = 0;

  // --- settings ---
  int shellDetection = 0;  // 0 one_way, 1 two_way
  float wallFrictionMax = 0.f;
  Domain domain{};
  float gravity[3] = {0.f, 0.f, 0.f};
  float dt = 0.001f;  // placeholder until set_dt
  float globalScale = 1.0f;
  float growthRate = 0.f;
  float growthFactor = -1.0f;  // -1: growth inactive
  float baseRadius = 1.0f;
  float thermostatTau = 0.f;  // 0: thermostat off
  float thermostatTemperature = 0.f;
  float thermostatKB = 1.0f;
  float friction = 0.f;
  float restitutionNormal = 0.f;
  float restitutionTangent = 0.f;
  int posIterations = 10;
  int velIterations = 0;
  bool velocitySolver = true;  // true gauss_seidel, false jacobi

  // --- hub copies of the two solve phases ---
  PhaseCopies velocityCopies;
  PhaseCopies positionCopies;

  // --- lazy views of the hub-copy solve and the periodic images ---
  Vf invMassSolve;     // "gralon::dem::invMassSolve"
  V3 invInertiaSolve;  // "gralon::dem::invInertiaSolve"
  Vu8 splitSlot;       // "gralon::dem::splitSlot"
  Vi vertexDegree;     // "gralon::dem::vertexDegree"
  V3 imageShift;       // "gralon::dem::imageShift"
  Vi absorbShares;     // "gralon::dem::absorbShares", per slot (scratch)
  Vf closableGap;      // "gralon::dem::closableGap", per contact
  int closableCount = 0;  // contacts of closableGap measured in the last substep (0: none)
  Vf heldLambda;       // "gralon::dem::heldLambda", per manifold: held rows before the one-sided sweeps (scratch)
  V3 heldLambdaT;      // "gralon::dem::heldLambdaT", per manifold (scratch)
  View<float* [kPatchHoldFloats]> heldHold;  // "gralon::dem::heldHold", per manifold: the held rows' patch holds (scratch)
  Vf closableDeepest;  // "gralon::dem::closableDeepest", per manifold (scratch)

  // --- per-substep counters and diagnostics ---
  bool velocityCopiesLastSubstep = false;
  SplitStatsCounters splitStats{};
  int lastHierarchyLevels = 0;
  int lastHierarchyManifolds = 0;
  int lastHierarchyBodies = 0;
  std::vector<int> lastHierarchyParentOffset;
  std::vector<int> lastHierarchyNodeCount;
  // The colourings of the last substep, for the diagnostics: whether it ran the
  // Gauss-Seidel velocity solve, and, once something other than a substep
  // (compute_overlaps) has rerun the narrow phase over the contacts they were
  // made for, their counts as they were then (kept until the next substep).
  bool coloredGaussSeidel = true;
  bool coloringKept = false;
  int keptLeftovers[2] = {0, 0};
  int keptConflicts[2] = {0, 0};
  int keptMultilevelConflicts = 0;
  bool debugIterationCounters = false;
  // Test hook: every colouring of a substep leaves its first edge uncoloured,
  // as no real graph does after hub splitting.
  bool debugForceColoringFailure = false;
  Vi iter_count;  // lazy, "gralon::dem::iter_count"
};

}  // namespace gralon::dem
