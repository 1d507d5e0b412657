// The point warp fit with 59 control points on a 20x20 grid beside Eigen
// solving the same system (LLT) and evaluating the same field with
// std::exp, in one run; and the face-shape run at 20x20 with every
// parameter switched on, per face (the effects engine's baseline).
#include <benchmark/benchmark.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "nexa/face/nexa_face_shape_beauty.h"
#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_point_warp.h"

namespace {

// Times a smooth displacement field fitted to 59 point pairs and evaluated on a 20x20 grid, once
// through nexa_point_warp_fit and once through a plain Eigen solve. Both take their data from
// WarpInput, whose fixed seed gives them identical points, so the two timings can be compared. The
// third benchmark passes the synthetic landmarks of BenchFace to a face-shape context that is
// created and given its parameters before the timed loop.
constexpr int kPoints = 59;
constexpr int kSide = 20;

// Sources fall in 0.15..0.85 and shifts within 0.03, so targets stay inside the unit square that
// the grid covers.
struct WarpInput {
  WarpInput() {
    std::mt19937 rng(116);
    std::uniform_real_distribution<float> pos(0.15f, 0.85f);
    std::uniform_real_distribution<float> shift(-0.03f, 0.03f);
    for (int i = 0; i < 2 * kPoints; ++i) {
      sources[i] = pos(rng);
      targets[i] = sources[i] + shift(rng);
    }
    for (int r = 0; r < kSide; ++r) {
      for (int q = 0; q < kSide; ++q) {
        // Dividing by kSide - 1 puts the last node at exactly 1. Nodes are row-major x, y pairs,
        // so r = 1, q = 2 starts at index 44.
        grid[2 * (r * kSide + q)] = float(q) / (kSide - 1);
        grid[2 * (r * kSide + q) + 1] = float(r) / (kSide - 1);
      }
    }
  }
  float sources[2 * kPoints];
  float targets[2 * kPoints];
  float grid[2 * kSide * kSide];
};

void BM_PointWarpFit_Nexa(benchmark::State& state) {
  WarpInput in;
  std::vector<float> out(2 * kSide * kSide);
  nexa_image gi, go;
  nexa_matrix_init(&gi, kSide, kSide, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&gi, in.grid, sizeof(in.grid));
  nexa_matrix_init(&go, kSide, kSide, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&go, out.data(), int64_t(out.size()) * 4);
  for (auto _ : state) {
    nexa_point_warp_fit(&go, &gi, in.targets, in.sources, kPoints, 0.1f, 0.1f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PointWarpFit_Nexa)->Unit(benchmark::kMicrosecond);

float Clamp01(float t) {
  return std::min(1.0f, std::max(0.0f, t));
}

void BM_PointWarpFit_Eigen(benchmark::State& state) {
  WarpInput in;
  std::vector<float> out(2 * kSide * kSide);
  const float c = 1.0f / (0.1f * 0.1f);
  for (auto _ : state) {
    Eigen::MatrixXf a(kPoints, kPoints);
    Eigen::MatrixXf d(kPoints, 2);
    for (int i = 0; i < kPoints; ++i) {
      for (int j = 0; j < kPoints; ++j) {
        const float dx = in.sources[2 * j] - in.sources[2 * i];
        const float dy = in.sources[2 * j + 1] - in.sources[2 * i + 1];
        // The floor of -40 keeps the result a normal float: sources 0.7 apart on both axes would
        // give -98, and exp(-98) is subnormal, which can slow the arithmetic.
        a(i, j) = std::exp(std::max(-40.0f, -(dx * dx + dy * dy) * c));
      }
      // LLT needs a positive definite matrix, and close sources make the bare kernel nearly
      // singular. The 0.1 also softens the fit: an isolated point moves by 1/1.1, about 91%, of
      // its shift.
      a(i, i) += 0.1f;
      d(i, 0) = in.targets[2 * i] - in.sources[2 * i];
      d(i, 1) = in.targets[2 * i + 1] - in.sources[2 * i + 1];
    }
    const Eigen::MatrixXf w = a.llt().solve(d);
    for (int r = 0; r < kSide; ++r) {
      for (int q = 0; q < kSide; ++q) {
        const float x = in.grid[2 * (r * kSide + q)];
        const float y = in.grid[2 * (r * kSide + q) + 1];
        float vx = 0, vy = 0;
        for (int i = 0; i < kPoints; ++i) {
          const float dx = x - in.sources[2 * i];
          const float dy = y - in.sources[2 * i + 1];
          const float e = std::exp(std::max(-40.0f, -(dx * dx + dy * dy) * c));
          vx += e * w(i, 0);
          vy += e * w(i, 1);
        }
        // Border columns keep x and border rows keep y, so the grid's outline stays put while an
        // edge node can still slide along its edge.
        out[2 * (r * kSide + q)] =
            (q == 0 || q == kSide - 1) ? x : Clamp01(std::min(x, 1.0f) + vx);
        out[2 * (r * kSide + q) + 1] =
            (r == 0 || r == kSide - 1) ? y : Clamp01(y + vy);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PointWarpFit_Eigen)->Unit(benchmark::kMicrosecond);

// A frontal face: jaw arc, nose line, two eyes and a mouth ring; the other
// landmarks on a row across the brows.
std::vector<float> BenchFace() {
  std::vector<float> p(212);
  for (int i = 0; i < 106; ++i) {
    // This fills all 106 landmarks, so it has to run before the loops below, which overwrite their
    // own index ranges.
    p[2 * i] = 0.35f + 0.3f * (i % 17) / 16.0f;
    p[2 * i + 1] = 0.38f;
  }
  for (int i = 0; i <= 32; ++i) {
    // Runs from (0.3, 0.45) through the chin at (0.5, 0.7), i = 16, to (0.7, 0.45); y grows
    // downward.
    p[2 * i] = 0.5f - 0.2f * std::cos(3.14159265f * i / 32);
    p[2 * i + 1] = 0.45f + 0.25f * std::sin(3.14159265f * i / 32);
  }
  for (int i = 43; i <= 51; ++i) {
    p[2 * i] = 0.46f + 0.01f * (i - 43);
    p[2 * i + 1] = 0.42f + 0.015f * (i - 43);
  }
  for (int k = 0; k < 6; ++k) {
    // Steps of 60 degrees: k = 0 and k = 3 are an eye's corners, k = 1 and 2 its upper lid, k = 4
    // and 5 its lower.
    const float a = 3.14159265f * k / 3;
    p[2 * (52 + k)] = 0.4f - 0.04f * std::cos(a);
    p[2 * (52 + k) + 1] = 0.42f - 0.01f * std::sin(a);
    p[2 * (58 + k)] = 0.6f - 0.04f * std::cos(a);
    p[2 * (58 + k) + 1] = 0.42f - 0.01f * std::sin(a);
  }
  for (int k = 0; k < 12; ++k) {
    const float a = 3.14159265f * k / 6;
    p[2 * (84 + k)] = 0.5f - 0.07f * std::cos(a);
    p[2 * (84 + k) + 1] = 0.63f - 0.03f * std::sin(a);
  }
  return p;
}

void BM_FaceShapeRun_AllSwitches(benchmark::State& state) {
  nexa_face_shape_beauty_context* ctx =
      nexa_face_shape_beauty_create(kSide, kSide);
  float values[21];
  uint8_t switches[21];
  for (int i = 0; i < 21; ++i) {
    values[i] = 50.0f;
    switches[i] = 1;
  }
  nexa_face_shape_beauty_set_params(ctx, values, switches);
  const std::vector<float> face = BenchFace();
  float *pos, *uv;
  uint16_t* idx;
  int vertices, triangles;
  for (auto _ : state) {
    // Set again in each iteration, so every run starts from the same pose whatever a call does
    // with the array.
    float pose[3] = {0, 0, 0.1f};
    nexa_face_shape_beauty_run(&pos, &uv, &idx, &vertices, &triangles,
                               face.data(), pose, 1280, 720, ctx);
    benchmark::DoNotOptimize(uv);
  }
  nexa_face_shape_beauty_destroy(&ctx);
}
BENCHMARK(BM_FaceShapeRun_AllSwitches)->Unit(benchmark::kMicrosecond);

}  // namespace
