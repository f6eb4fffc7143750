/*
 * Moves particle rows through the two integration steps of a substep: the first predicts
 * velocities from gravity, forces and torques, the second commits the solved velocities and
 * predicts positions and orientations from them. Both kernels load a tile of 16 rows into lanes,
 * compute on all lanes, and store only the rows that exist. Fixed bodies are masked out per lane
 * instead of branched around. Between the two calls, velPred and angVelPred must receive the
 * solved velocities. The remaining functions tell whether the second step needs inverse inertias
 * and copy these to the image rows.
 */
#include "dem/state/Integrate.hpp"

#include "core/geom/Quat.hpp"
#include "dem/state/EulerEquation.hpp"

#include <Kokkos_BitManipulation.hpp>

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace gralon::dem {

using core::geom::quatRotate;
using core::geom::quatRotateConj;
using F4 = Kokkos::Array<float, 4>;

namespace {

// Rows per work item. A tile is moved into per-component lanes so that the
// arithmetic runs over its rows in vector registers; 16 rows of float[3] are
// exactly three cache lines.
constexpr int kTile = 16;

template <int K>
struct alignas(16) Lanes {
  // Component first, row second: c[1][5] is the y of the tile's sixth row. The 16-byte alignment,
  // with kTile a multiple of 4, is what permits the aligned loads and stores at &c[a][g] for g =
  // 0, 4, 8, 12.
  float c[K][kTile];
};

#if defined(__SSE2__)
// Four rows of float[3] (12 floats at p) to and from their x, y and z lanes.
KOKKOS_INLINE_FUNCTION void rowsToLanes3(const float* p, __m128& x, __m128& y, __m128& z) {
  // Reads exactly 12 floats, so the last group of a full tile does not run past its rows. The
  // loads are unaligned because a group may start at any row of the view.
  const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8);
  // a = x0 y0 z0 x1, b = y1 z1 x2 y2, c = z2 x3 y3 z3
  x = _mm_shuffle_ps(a, _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 2)), _MM_SHUFFLE(2, 0, 3, 0));
  // The inner shuffles give (y0 x0 y1 y1) and (y2 y1 y3 z2); taking elements 0 and 2 of each
  // leaves y0 y1 y2 y3.
  y = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 1)), _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 2, 0, 3)),
                     _MM_SHUFFLE(2, 0, 2, 0));
  z = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 1, 0, 2)), c, _MM_SHUFFLE(3, 0, 2, 0));
}

// Inverse of rowsToLanes3: a, b and c come out in the same packed order, x0 y0 z0 x1, y1 z1 x2 y2
// and z2 x3 y3 z3, ready to be stored one after another.
KOKKOS_INLINE_FUNCTION void lanesToRows3(__m128 x, __m128 y, __m128 z, __m128& a, __m128& b, __m128& c) {
  a = _mm_shuffle_ps(_mm_unpacklo_ps(x, y), _mm_shuffle_ps(z, x, _MM_SHUFFLE(0, 1, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
  b = _mm_shuffle_ps(_mm_shuffle_ps(y, z, _MM_SHUFFLE(0, 1, 0, 1)), _mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 2, 0, 2)),
                     _MM_SHUFFLE(2, 0, 2, 0));
  c = _mm_shuffle_ps(_mm_shuffle_ps(z, x, _MM_SHUFFLE(0, 3, 0, 2)), _mm_unpackhi_ps(y, z), _MM_SHUFFLE(3, 2, 2, 0));
}
#endif

// Lanes past the end of the last tile repeat its last row, so that every lane
// computes on real data and only the stores need the row count.
template <int K>
KOKKOS_INLINE_FUNCTION void loadLanes(Lanes<K>& l, const View<float* [K]>& v, int r0, int cnt) {
#if defined(__SSE2__)
  // The vector path reads all 16 rows, so a short last tile must take the scalar loop below. It
  // also addresses rows through data(), which relies on the K components of a row being adjacent
  // and on rows following each other without padding.
  if (cnt == kTile) {
    const float* src = v.data() + static_cast<std::size_t>(r0) * K;
    for (int g = 0; g < kTile; g += 4) {
      if constexpr (K == 3) {
        __m128 x, y, z;
        rowsToLanes3(src + 3 * g, x, y, z);
        _mm_store_ps(&l.c[0][g], x);
        _mm_store_ps(&l.c[1][g], y);
        _mm_store_ps(&l.c[2][g], z);
      } else {
        // This branch covers K = 4 only: each register holds one whole row, and the 4 x 4
        // transpose turns four rows into four component lanes.
        __m128 r0v = _mm_loadu_ps(src + 4 * g), r1v = _mm_loadu_ps(src + 4 * g + 4),
               r2v = _mm_loadu_ps(src + 4 * g + 8), r3v = _mm_loadu_ps(src + 4 * g + 12);
        _MM_TRANSPOSE4_PS(r0v, r1v, r2v, r3v);
        _mm_store_ps(&l.c[0][g], r0v);
        _mm_store_ps(&l.c[1][g], r1v);
        _mm_store_ps(&l.c[2][g], r2v);
        _mm_store_ps(&l.c[3][g], r3v);
      }
    }
    return;
  }
#endif
  for (int j = 0; j < kTile; ++j) {
    // With cnt = 5, lanes 5 to 15 all repeat row r0 + 4. This needs cnt to be at least 1, which
    // holds because tilesOf creates no empty tile.
    const int i = r0 + (j < cnt ? j : cnt - 1);
    for (int a = 0; a < K; ++a) l.c[a][j] = v(i, a);
  }
}

KOKKOS_INLINE_FUNCTION void loadLanes(float (&l)[kTile], const Vf& v, int r0, int cnt) {
  for (int j = 0; j < kTile; ++j) l[j] = v(r0 + (j < cnt ? j : cnt - 1));
}

// Writes the tile's rows of v.
template <int K>
KOKKOS_INLINE_FUNCTION void storeLanes(const View<float* [K]>& v, const Lanes<K>& l, int r0, int cnt) {
#if defined(__SSE2__)
  // Only a full tile may be stored this way: on a short one the vector stores would overwrite rows
  // from n on, which the kernels must leave untouched. For image rows that would destroy live
  // data.
  if (cnt == kTile) {
    float* dst = v.data() + static_cast<std::size_t>(r0) * K;
    for (int g = 0; g < kTile; g += 4) {
      if constexpr (K == 3) {
        __m128 a, b, c;
        lanesToRows3(_mm_load_ps(&l.c[0][g]), _mm_load_ps(&l.c[1][g]), _mm_load_ps(&l.c[2][g]), a, b, c);
        _mm_storeu_ps(dst + 3 * g, a);
        _mm_storeu_ps(dst + 3 * g + 4, b);
        _mm_storeu_ps(dst + 3 * g + 8, c);
      } else {
        __m128 r0v = _mm_load_ps(&l.c[0][g]), r1v = _mm_load_ps(&l.c[1][g]), r2v = _mm_load_ps(&l.c[2][g]),
               r3v = _mm_load_ps(&l.c[3][g]);
        _MM_TRANSPOSE4_PS(r0v, r1v, r2v, r3v);
        _mm_storeu_ps(dst + 4 * g, r0v);
        _mm_storeu_ps(dst + 4 * g + 4, r1v);
        _mm_storeu_ps(dst + 4 * g + 8, r2v);
        _mm_storeu_ps(dst + 4 * g + 12, r3v);
      }
    }
    return;
  }
#endif
  // Stops at cnt, so the repeated lanes of a short tile are discarded.
  for (int j = 0; j < cnt; ++j)
    for (int a = 0; a < K; ++a) v(r0 + j, a) = l.c[a][j];
}

// Clears the tile's rows of a view of 32-bit values.
template <class V>
KOKKOS_INLINE_FUNCTION void clearRows(const V& v, int r0, int cnt) {
  // Floats or components per row: 1 for a rank-1 view such as constraintCounts, otherwise the
  // fixed second extent. The rows are then cleared as one contiguous run of K * cnt values.
  constexpr int K = V::rank() == 1 ? 1 : static_cast<int>(V::static_extent(1));
  auto* dst = v.data() + static_cast<std::size_t>(r0) * K;
  for (int s = 0; s < K * cnt; ++s) dst[s] = 0;
}

// Rounds up so that a partial tile gets its own work item: 33 rows give 3 tiles, the last with one
// row. Zero or negative n gives no tiles.
int tilesOf(int n) { return n > 0 ? (n + kTile - 1) / kTile : 0; }

// c ? a : b by bit masks: both sides are computed anyway, and without a branch the
// loops over a tile's lanes vectorise.
KOKKOS_INLINE_FUNCTION float select(bool c, float a, float b) {
  // True becomes 1 and 0 - 1 wraps to all ones, which keeps a; false gives mask 0, which keeps b.
  // The chosen value passes through bit for bit, even a NaN or a negative zero.
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(c);
  return Kokkos::bit_cast<float>((Kokkos::bit_cast<std::uint32_t>(a) & mask) |
                                 (Kokkos::bit_cast<std::uint32_t>(b) & ~mask));
}

// Correctly rounded square roots of a tile's lanes.
KOKKOS_INLINE_FUNCTION void sqrtLanes(float (&s)[kTile]) {
#if defined(__SSE2__)
  // Unaligned access, because a plain float array carries no 16-byte alignment guarantee.
  for (int j = 0; j < kTile; j += 4) _mm_storeu_ps(s + j, _mm_sqrt_ps(_mm_loadu_ps(s + j)));
#else
  for (int j = 0; j < kTile; ++j) s[j] = Kokkos::sqrt(s[j]);
#endif
}

}  // namespace

void predictVelocityKokkos(const ExecSpace& exec, int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 angVel,
                           V3 invInertia, V3 posPred, V4 quatPred, V3 velPred, V3 angVelPred, V3 deltaPos,
                           V4 deltaQuat, V3 deltaVel, V3 deltaAngVel, Vi constraintCounts, F3 gravity, float dt,
                           V3 extForce, V3 extTorque) {
  Kokkos::parallel_for(
      "gralon::dem::predict_velocity", rangeOn(exec, 0, tilesOf(n), n), KOKKOS_LAMBDA(int t) {
        const int r0 = t * kTile;
        // Rows in this tile: for n = 40 the third tile starts at r0 = 32 and has 8.
        const int cnt = Kokkos::min(kTile, n - r0);
        float m[kTile];
        Lanes<3> x, v, w, k, f, tau;
        Lanes<4> q;
        loadLanes(m, invMass, r0, cnt);
        loadLanes(x, pos, r0, cnt);
        loadLanes(v, vel, r0, cnt);
        loadLanes(w, angVel, r0, cnt);
        loadLanes(k, invInertia, r0, cnt);
        loadLanes(f, extForce, r0, cnt);
        loadLanes(tau, extTorque, r0, cnt);
        loadLanes(q, quat, r0, cnt);

        for (int j = 0; j < kTile; ++j) {
          // NaN compares false here, so such a slot is treated as fixed.
          const bool movable = m[j] > 0.f;
          const float mdt = m[j] * dt;
          for (int a = 0; a < 3; ++a) {
            v.c[a][j] = select(movable, v.c[a][j] + dt * gravity[a] + mdt * f.c[a][j], v.c[a][j]);
            // Uses the velocity just updated above, so the order of these two lines matters. From
            // rest with dt = 0.1 and gravity -10, v becomes -1 and x moves by -0.1 in the same
            // step.
            x.c[a][j] = select(movable, x.c[a][j] + dt * v.c[a][j], x.c[a][j]);
          }
        }

        // The torque's kick, R k ∘ (R^T tau), kept where the body is movable with a
        // finite inertia. The gyroscopic term is left to the torque-free turn after
        // the solve, which keeps the energy and the angular momentum; a body under
        // no torque keeps its spin bit for bit.
        for (int j = 0; j < kTile; ++j) {
          const F4 qj{q.c[0][j], q.c[1][j], q.c[2][j], q.c[3][j]};
          // One positive inverse inertia is enough; an axis with 0 then receives no kick because
          // its torque component is multiplied by 0. The non-short-circuit operators keep the test
          // free of branches.
          const bool spins = (m[j] > 0.f) & ((k.c[0][j] > 0.f) | (k.c[1][j] > 0.f) | (k.c[2][j] > 0.f));
          const F3 tb = quatRotateConj(qj, F3{tau.c[0][j], tau.c[1][j], tau.c[2][j]});
          const F3 kick = quatRotate(qj, F3{k.c[0][j] * tb[0], k.c[1][j] * tb[1], k.c[2][j] * tb[2]});
          for (int a = 0; a < 3; ++a) w.c[a][j] = select(spins, w.c[a][j] + dt * kick[a], w.c[a][j]);
        }

        storeLanes(velPred, v, r0, cnt);
        storeLanes(angVelPred, w, r0, cnt);
        storeLanes(posPred, x, r0, cnt);
        // The orientation is not changed by this step, so its rows are copied directly from view
        // to view instead of going back through the lanes.
        const float* qs = quat.data() + static_cast<std::size_t>(r0) * 4;
        float* qd = quatPred.data() + static_cast<std::size_t>(r0) * 4;
        for (int s = 0; s < 4 * cnt; ++s) qd[s] = qs[s];
        // The accumulators are reset for fixed bodies too, so whatever sums into them later starts
        // from zero in every row.
        clearRows(deltaPos, r0, cnt);
        clearRows(deltaVel, r0, cnt);
        clearRows(deltaAngVel, r0, cnt);
        clearRows(deltaQuat, r0, cnt);
        clearRows(constraintCounts, r0, cnt);
      });
  exec.fence("gralon::dem::predict_velocity");
}

void predictVelocityKokkos(int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 angVel, V3 invInertia, V3 posPred,
                           V4 quatPred, V3 velPred, V3 angVelPred, V3 deltaPos, V4 deltaQuat, V3 deltaVel,
                           V3 deltaAngVel, Vi constraintCounts, F3 gravity, float dt, V3 extForce, V3 extTorque) {
  predictVelocityKokkos(ExecSpace(), n, pos, invMass, vel, quat, angVel, invInertia, posPred, quatPred, velPred,
                        angVelPred, deltaPos, deltaQuat, deltaVel, deltaAngVel, constraintCounts, gravity, dt,
                        extForce, extTorque);
}

void applyVelocityAndPredictPositionKokkos(const ExecSpace& exec, int n, V3 pos, Vf invMass, V3 vel, V4 quat,
                                           V3 velPred, V3 angVelPred, V3 posPred, V4 quatPred, V3 angVel,
                                           float dt, V3 invInertia) {
  // Half the step serves twice: as the weight of the trapezoidal rule and as the factor 1/2 dt in
  // the quaternion rate equation.
  const float h = dt * 0.5f;
  const bool unequal = invInertia.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::apply_vel_predict_pos", rangeOn(exec, 0, tilesOf(n), n),
      KOKKOS_LAMBDA(int t) {
        const int r0 = t * kTile;
        const int cnt = Kokkos::min(kTile, n - r0);
        float m[kTile];
        Lanes<3> x, vOld, vNew, w;
        Lanes<4> q;
        loadLanes(m, invMass, r0, cnt);
        loadLanes(x, pos, r0, cnt);
        // The old velocity must be in the lanes before vel is overwritten at the end of the tile,
        // since the position update averages both. With vOld = 0, vNew = 2 and dt = 0.1 the body
        // moves by 0.1.
        loadLanes(vOld, vel, r0, cnt);
        loadLanes(vNew, velPred, r0, cnt);
        loadLanes(w, angVelPred, r0, cnt);
        loadLanes(q, quat, r0, cnt);

        for (int j = 0; j < kTile; ++j)
          for (int a = 0; a < 3; ++a)
            x.c[a][j] = select(m[j] > 0.f, x.c[a][j] + (vOld.c[a][j] + vNew.c[a][j]) * h, x.c[a][j]);

        // q + h (w, 0) * q, the Hamilton product with the pure quaternion on the
        // left, then normalised unless too short; a fixed body keeps q as stored.
        Lanes<4> r;
        // Holds squared lengths first and, after sqrtLanes, the lengths themselves; the 1e-9
        // threshold therefore applies to the length.
        float s[kTile];
        for (int j = 0; j < kTile; ++j) {
          const float qx = q.c[0][j], qy = q.c[1][j], qz = q.c[2][j], qw = q.c[3][j];
          const float wx = w.c[0][j], wy = w.c[1][j], wz = w.c[2][j];
          r.c[0][j] = qx + h * (qw * wx + qz * wy - qy * wz);
          r.c[1][j] = qy + h * (qw * wy + qx * wz - qz * wx);
          r.c[2][j] = qz + h * (qw * wz + qy * wx - qx * wy);
          r.c[3][j] = qw - h * (qx * wx + qy * wy + qz * wz);
          s[j] = r.c[0][j] * r.c[0][j] + r.c[1][j] * r.c[1][j] + r.c[2][j] * r.c[2][j] + r.c[3][j] * r.c[3][j];
        }
        sqrtLanes(s);
        for (int j = 0; j < kTile; ++j) {
          const bool normalise = s[j] > 1e-9f;
          // Dividing by 1 where the length is too short keeps the division finite in every lane,
          // as both sides of a select are evaluated.
          const float inv = 1.f / select(normalise, s[j], 1.f);
          const bool movable = m[j] > 0.f;
          for (int a = 0; a < 4; ++a)
            q.c[a][j] = select(movable, select(normalise, r.c[a][j] * inv, r.c[a][j]), q.c[a][j]);
        }

        // Bodies of unequal inertias turn torque-free by Euler's equations
        // instead, in double: the float round trip between the frames would
        // drift a fast ring's energy.
        if (unequal) {
          Lanes<3> k;
          // Loaded only under this condition, because an empty view has no rows to read.
          loadLanes(k, invInertia, r0, cnt);
          // Runs over real rows only: this part is scalar, so the repeated lanes would merely cost
          // time.
          for (int j = 0; j < cnt; ++j) {
            // Exact comparison, the same as in anyUnequalInertiaKokkos, so both agree on which
            // bodies need the free turn.
            const bool equal = k.c[0][j] == k.c[1][j] && k.c[1][j] == k.c[2][j];
            if (equal || !(m[j] > 0.f)) continue;
            using D3 = Kokkos::Array<double, 3>;
            using D4 = Kokkos::Array<double, 4>;
            const int i = r0 + j;
            // Read from the view again because the q lanes already hold the predicted orientation,
            // while the turn has to start from the committed one.
            const double qx = quat(i, 0), qy = quat(i, 1), qz = quat(i, 2), qw = quat(i, 3);
            const double len = Kokkos::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
            // A zero or NaN length cannot be normalised; such a body keeps the explicit result
            // already in q and its spin in w.
            if (!(len > 1e-9)) continue;
            D4 qd{qx / len, qy / len, qz / len, qw / len};
            D3 wb = quatRotateConj(qd, D3{w.c[0][j], w.c[1][j], w.c[2][j]});
            conservedFreeTurn(qd, wb, D3{k.c[0][j], k.c[1][j], k.c[2][j]}, double(dt));
            // Uses the turned qd, since wb is now expressed in the body frame at the end of the
            // step. Writing w and q here lets the common stores below commit the result.
            const D3 turned = quatRotate(qd, wb);
            for (int a = 0; a < 3; ++a) w.c[a][j] = static_cast<float>(turned[a]);
            for (int a = 0; a < 4; ++a) q.c[a][j] = static_cast<float>(qd[a]);
          }
        }

        storeLanes(vel, vNew, r0, cnt);
        storeLanes(angVel, w, r0, cnt);
        storeLanes(posPred, x, r0, cnt);
        storeLanes(quatPred, q, r0, cnt);
      });
  exec.fence("gralon::dem::apply_vel_predict_pos");
}

void applyVelocityAndPredictPositionKokkos(int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 velPred, V3 angVelPred,
                                           V3 posPred, V4 quatPred, V3 angVel, float dt, V3 invInertia) {
  applyVelocityAndPredictPositionKokkos(ExecSpace(), n, pos, invMass, vel, quat, velPred, angVelPred, posPred,
                                        quatPred, angVel, dt, invInertia);
}

bool anyUnequalInertiaKokkos(int n, Vf invMass, V3 invInertia) {
  int count = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::count_unequal_inertia", rangeOf(n),
      KOKKOS_LAMBDA(int i, int& c) {
        // A NaN component is unequal to itself, so a movable row holding one is counted.
        const bool equal = invInertia(i, 0) == invInertia(i, 1) && invInertia(i, 1) == invInertia(i, 2);
        c += (!equal && invMass(i) > 0.f) ? 1 : 0;
      },
      count);
  return count > 0;
}

void copyImageInertiaKokkos(int n, int total, View<const int*> realIndices, V3 invInertia) {
  // No image rows, so neither a launch nor a fence is needed.
  if (total <= n) return;
  Kokkos::parallel_for(
      "gralon::dem::copy_image_inertia", Kokkos::RangePolicy<ExecSpace>(n, total), KOKKOS_LAMBDA(int i) {
        // Sources are expected below n, as generateGhostsKokkos writes them; a source among the
        // image rows could be read while another thread writes it. Run this after the images exist
        // and again whenever the owned inertias or the images change.
        const int src = realIndices(i);
        for (int a = 0; a < 3; ++a) invInertia(i, a) = invInertia(src, a);
      });
  Kokkos::fence("gralon::dem::copy_image_inertia");
}

}  // namespace gralon::dem
