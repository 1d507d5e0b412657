/*
 * Drives the geometry stage on a real CPU backend and checks what it leaves behind: regions on
 * output descriptors, commands with their temporaries, return codes, printed text and the number
 * of static chunks in use. View tests look up a registered computer, call it directly and compare
 * its regions or apply them to plain float arrays. Transform tests build a small graph, bind the
 * op pointers once the list is complete, mark constants and then run the transform; the
 * shape-error cases skip the marking. The fold-failure test steers its computer through one global
 * fault selector, set before the run.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/geometry/geometry_transform.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/region_oracle.h"

namespace Ulmo {
namespace {

using testkit::packOp;
using testkit::rootOp;
using TensorPtr = std::unique_ptr<Tensor>;

// Runs body with stdout captured and returns the text. The flush pushes out what C stdio still
// buffers before the capture ends, so that messages can be compared exactly.
std::string GeoPrinted(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TensorPtr GeoTensor(const std::vector<int>& shape,
                    ElementType type = kFloat32,
                    int dimType = Tensor::CAFFE) {
  return TensorPtr(Tensor::create(shape, type, dimType));
}

// This and the next two helpers turn a region's arrays into vectors, so a failed comparison prints
// the whole triple.
std::vector<int> GeoSizes(const RasterRegion& r) {
  return {r.size[0], r.size[1], r.size[2]};
}
std::vector<int> GeoSrc(const RasterRegion& r) {
  return {r.src.stride[0], r.src.stride[1], r.src.stride[2]};
}
std::vector<int> GeoDst(const RasterRegion& r) {
  return {r.dst.stride[0], r.dst.stride[1], r.dst.stride[2]};
}

struct GeoFixture {
  explicit GeoFixture(const ResourceBudget& budget = ResourceBudget()) {
    // Computers have to be registered before a test searches for one.
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    info.budget = budget;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Serves as a leak meter: tests take the count before the work and compare it afterwards.
  size_t staticChunks() const {
    return backend->staticAllocator()->usedChunkCount();
  }
  // Declared before the backend, so it is destroyed after it; the backend was created by this
  // runtime.
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

TEST(GeometryContextTest, CachesConstantsPerOpAndClearsTemporaries) {
  GeoFixture fx;
  const size_t before = fx.staticChunks();
  {
    GeometryContext ctx(fx.backend, /*permitsVirtualOutputs=*/false, 0);
    // The context carries its own Raster op. Its buffer must verify as a complete Op table, since
    // commands can take a copy of it, as FaultyFoldGeometry below does.
    EXPECT_EQ(128, static_cast<int>(ctx.rasterOp()->type()));
    flatbuffers::Verifier verifier(ctx.rasterOpBuffer().data(),
                                   ctx.rasterOpBuffer().size());
    EXPECT_TRUE(verifier.VerifyBuffer<Op>(nullptr));

    auto op = packOp(OpType::Tile);
    const Op* key = rootOp(op);
    // This lookup comes before the constant is made. The constant created for this key then shows
    // up in its cache and survives clear().
    EXPECT_TRUE(ctx.findCachedTensor(key).empty());
    auto cached = ctx.createConstTensor(key, {2, 3}, kFloat32);
    ASSERT_TRUE(cached);
    EXPECT_EQ(TensorDescription::CONSTANT,
              TensorUtils::describe(cached.get())->usage);
    EXPECT_EQ(fx.backend.get(), TensorUtils::describe(cached.get())->backend);
    ASSERT_EQ(1u, ctx.findCachedTensor(key).size());
    EXPECT_EQ(cached, ctx.findCachedTensor(key)[0]);

    auto other = packOp(OpType::Tile);
    // This op was not looked up first, and its constant counts as a temporary.
    auto temp = ctx.createConstTensor(rootOp(other), {4}, kInt32);
    ASSERT_TRUE(temp);
    EXPECT_EQ(1u, ctx.tempConstCount());
    // One chunk for the cached constant and one for the temporary. clear() gives back the second,
    // and the end of the context's scope gives back the first.
    EXPECT_EQ(before + 2, fx.staticChunks());
    ctx.clear();
    EXPECT_EQ(0u, ctx.tempConstCount());
    EXPECT_EQ(before + 1, fx.staticChunks());
    EXPECT_EQ(1u, ctx.findCachedTensor(key).size());
    // A refused buffer gives null.
    EXPECT_FALSE(ctx.createConstTensor(key, {1 << 30, 8}, kFloat32));
  }
  EXPECT_EQ(before, fx.staticChunks());
}

TEST(GeometryContextTest, CollectsVirtualOutputsAndRealizes) {
  GeoFixture fx;
  auto in = GeoTensor({2, 3});
  auto session = GeoTensor({2, 3});
  auto inner = GeoTensor({2, 3});
  // The one difference between the two outputs: session is marked as a graph output, inner is an
  // ordinary tensor.
  TensorUtils::describe(session.get())->usage = TensorDescription::OUTPUT;
  auto op = packOp(OpType::Squeeze);
  const GeometryComputer* squeeze =
      GeometryComputer::search(static_cast<int>(OpType::Squeeze), 0);
  for (bool permits : {true, false}) {
    SCOPED_TRACE(permits);
    GeometryContext ctx(fx.backend, permits, 0);
    CommandList list;
    ASSERT_TRUE(GeometryComputer::compute(*squeeze, rootOp(op), {in.get()},
                                          {session.get()}, ctx, list));
    ASSERT_TRUE(GeometryComputer::compute(*squeeze, rootOp(op), {in.get()},
                                          {inner.get()}, ctx, list));
    EXPECT_TRUE(list.body.empty());
    // When virtual outputs are permitted, only the tensor marked OUTPUT is collected for
    // realizing; otherwise the ordinary one is collected as well.
    const std::vector<Tensor*> expected =
        permits ? std::vector<Tensor*>{session.get()}
                : std::vector<Tensor*>{session.get(), inner.get()};
    EXPECT_EQ(expected, ctx.virtualOutputs());
  }
  GeometryContext ctx(fx.backend, false, 0);
  CommandList list;
  // Its memory is not virtual, so there is nothing to realize and no command appears.
  ctx.realizeVirtualTensor(in.get(), list);  // not virtual
  EXPECT_TRUE(list.body.empty());
  // Realizing moves the regions to a temporary that the Raster reads. The tensor itself ends up as
  // ordinary backend memory without regions, so later readers use its content.
  ctx.realizeVirtualTensor(inner.get(), list);
  ASSERT_EQ(1u, list.body.size());
  EXPECT_EQ(OpType::Raster, list.body[0].op->type());
  ASSERT_EQ(1u, list.temporaries.size());
  EXPECT_EQ(list.temporaries[0].get(), list.body[0].inputs[0]);
  EXPECT_EQ(1u,
            TensorUtils::describe(list.temporaries[0].get())->regions.size());
  EXPECT_EQ(TensorDescription::MEMORY_BACKEND,
            TensorUtils::describe(inner.get())->memoryType);
  EXPECT_TRUE(TensorUtils::describe(inner.get())->regions.empty());
}

// Does no work; the registry test only compares the addresses of its instances.
class MarkerGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op*,
                 const std::vector<Tensor*>&,
                 const std::vector<Tensor*>&,
                 GeometryContext&,
                 CommandList&) const override {
    return true;
  }
};

TEST(GeometryRegistryTest, KindsFirstWinsAndTheFixedOrder) {
  registerEngineOnce();
  // A number with no computer of its own, so a search for it yields the fallback that the later
  // checks compare with.
  const int kType = 9001;
  auto first = std::make_shared<MarkerGeometry>();
  auto second = std::make_shared<MarkerGeometry>();
  GeometryComputer::registerComputer(first, {kType}, 1);
  const GeometryComputer* fallback = GeometryComputer::search(kType, 0);
  EXPECT_NE(first.get(), fallback);  // kind 1 registers nothing
  GeometryComputer::registerComputer(first, {kType}, 2);
  // The second registration for the same type and kind is ignored: the search below still finds
  // first.
  GeometryComputer::registerComputer(second, {kType}, 2);
  EXPECT_EQ(first.get(), GeometryComputer::search(kType, 2));
  EXPECT_EQ(fallback, GeometryComputer::search(kType, 0));
  // The entry of kind 2 stays invisible to the other kinds.
  EXPECT_EQ(fallback, GeometryComputer::search(kType, 1));
  const int kTranspose = static_cast<int>(OpType::Transpose);
  // Transpose does have a computer, yet kind 1 answers with the fallback, while kind 2 does not.
  EXPECT_EQ(fallback, GeometryComputer::search(kTranspose, 1));
  EXPECT_NE(fallback, GeometryComputer::search(kTranspose, 2));
  EXPECT_EQ(GeometryComputer::search(kTranspose, 0),
            GeometryComputer::search(static_cast<int>(OpType::Permute), 0));

  // As the first registration wins, the order in which computers are registered is part of the
  // behaviour. A new entry changes this count.
  ASSERT_EQ(35u, geometryRegistrationOrder().size());
  EXPECT_STREQ("ShapeOps", geometryRegistrationOrder().front().name);
  EXPECT_STREQ("Binary", geometryRegistrationOrder().back().name);
  std::set<int> main;
  for (const auto& entry : GeometryComputerRegistry::instance()->table(0))
    main.insert(entry.first);
  // Types in this list must have an entry of kind 0 and those in the next must not, so adding or
  // dropping a computer for one of them fails here.
  for (int type : {94, 36, 17, 46, 110, 28, 29, 84, 129})
    EXPECT_TRUE(main.count(type)) << type;
  for (int type : {32, 79, 80, 118, 107, 98})
    EXPECT_FALSE(main.count(type)) << type;
}

TEST(GeometryCommandTest, CopiesOutliveTheirOriginal) {
  std::vector<Command> commands;
  auto a = GeoTensor({4});
  // Forty insertions make the vector grow and copy or move its commands several times. A command's
  // op points into its own buffer, so a copy that kept the old pointer would read freed memory.
  for (int i = 0; i < 40; ++i) {
    Command c =
        CommandFactory::binaryCommand(i % 13, a.get(), a.get(), a.get());
    commands.push_back(c);  // c dies at the end of the iteration
  }
  std::vector<Command> copies(commands.begin(), commands.end());
  // Destroys the originals, leaving the copies to stand on their own buffers. The value i % 13
  // tells neighbouring commands apart.
  commands.clear();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(OpType::BinaryOp, copies[i].op->type());
    EXPECT_EQ(i % 13, mainAsBinaryOp(copies[i].op)->opType());
  }
  Command assigned;
  // Covers assignment as well as copy construction. Element 5 was built with 5 % 13 = 5.
  assigned = copies[5];
  copies.clear();
  EXPECT_EQ(5, mainAsBinaryOp(assigned.op)->opType());
}

TEST(GeometryCommandTest, FactoryTablesVerifyAndDecode) {
  auto a = GeoTensor({4});
  auto b = GeoTensor({4});
  auto c = GeoTensor({4});
  auto bias = GeoTensor({4});
  // Checks the bytes as a finished Op buffer before a test reads fields through the command's
  // pointer.
  auto verify = [](const Command& cmd) {
    flatbuffers::Verifier v(cmd.buffer.data(), cmd.buffer.size());
    return v.VerifyBuffer<Op>(nullptr);
  };
  const Command binary =
      CommandFactory::binaryCommand(0, a.get(), b.get(), c.get());
  ASSERT_TRUE(verify(binary));
  EXPECT_EQ(OpParameter::BinaryOpParams, binary.op->main_type());
  // The number is compared besides the name because it is what the serialized bytes hold;
  // renumbering the union would break stored models.
  EXPECT_EQ(26, static_cast<int>(binary.op->main_type()));
  EXPECT_EQ(0, mainAsBinaryOp(binary.op)->opType());

  const Command reduce = CommandFactory::reductionCommand(3, a.get(), c.get());
  ASSERT_TRUE(verify(reduce));
  EXPECT_EQ(31, static_cast<int>(reduce.op->main_type()));
  const ReductionParams* r = mainAsParam31(reduce.op);
  EXPECT_EQ(3, r->operation());
  ASSERT_EQ(1u, r->dims()->size());
  // The factory reduces over axis 1 and keeps that dimension.
  EXPECT_EQ(1, r->dims()->Get(0));
  EXPECT_TRUE(r->keepDims());

  const Command mm = CommandFactory::matMulCommand(a.get(), b.get(), c.get(),
                                                   bias.get(), true, false);
  ASSERT_TRUE(verify(mm));
  EXPECT_EQ(62, static_cast<int>(mm.op->main_type()));
  EXPECT_TRUE(mainAsMatMul(mm.op)->transposeA());
  EXPECT_FALSE(mainAsMatMul(mm.op)->transposeB());
  // The bias comes last in the inputs. Passing null leaves it out altogether, giving two inputs
  // instead of a null third.
  EXPECT_EQ((std::vector<Tensor*>{a.get(), b.get(), bias.get()}), mm.inputs);
  EXPECT_EQ(2u, CommandFactory::matMulCommand(a.get(), b.get(), c.get(),
                                              nullptr, false, false)
                    .inputs.size());

  // FlatBuffers leaves out a field that equals its default. Mode 0 must therefore be absent from
  // the table and mode 2 present, while the accessor returns the right value in both cases.
  for (int8_t countMode : {0, 2}) {
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(CommandFactory::poolOp(builder, 3, 3, 2, 2, 1, 1, 0, 0,
                                          false, countMode));
    const Command pool =
        CommandFactory::opCommand(builder, {a.get()}, {c.get()});
    ASSERT_TRUE(verify(pool));
    const PoolParams* p = mainAsParam2(pool.op);
    ASSERT_TRUE(p);
    EXPECT_EQ(3, p->kernelX());
    EXPECT_EQ(1, p->poolType());
    EXPECT_EQ(countMode != 0,
              reinterpret_cast<const flatbuffers::Table*>(p)->CheckField(
                  PoolParams::VT_COUNTMODE));
    EXPECT_EQ(countMode, p->countMode());
  }

  // An independent reader: flatc decodes the same bytes.
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"flatc"}));
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/mm.bin";
  ASSERT_TRUE(test::WriteStringToFile(
      path, std::string(mm.buffer.begin(), mm.buffer.end())));
  int code = -1;
  std::string err;
  // flatc names its result after the input, so mm.bin becomes mm.json in the same directory.
  test::RunProgram(
      {TAVO_FLATC, "--json", "--strict-json", "--raw-binary", "--root-type",
       "Ulmo.Op", "-o", dir.path(), TAVO_ULMO_SCHEMA, "--", path},
      &code, &err);
  ASSERT_EQ(0, code) << err;
  std::string json = test::ReadFileToString(dir.path() + "/mm.json");
  // Whitespace is stripped so that the searches below do not depend on how flatc formats its JSON.
  json.erase(std::remove_if(json.begin(), json.end(), ::isspace), json.end());
  EXPECT_NE(std::string::npos, json.find("\"type\":\"MatMul\"")) << json;
  EXPECT_NE(std::string::npos, json.find("\"main_type\":\"MatMulParams\""));
  EXPECT_NE(std::string::npos, json.find("\"transposeA\":true"));
}

TEST(GeometryViewsTest, TransposeRegions) {
  registerEngineOnce();
  // The size and stride triples describe the first region; the others differ from it in their
  // offsets.
  struct Case {
    std::vector<int> shape;
    std::vector<int> perm;
    size_t regions;
    std::vector<int> size, src, dst;
  };
  // Axes that stay neighbours are merged. For {1, 3, 4, 5} with {0, 2, 3, 1}, the 4 and 5 become
  // one run of 20 with source stride 1, and the moved axis of 3 has source stride 20. The full
  // reversal of {2, 3, 4, 5} merges nothing: three axes fill a region and the output's leading 5
  // becomes five regions.
  const Case kCases[] = {
      {{2, 3, 4}, {0, 1, 2}, 1, {1, 1, 24}, {0, 0, 1}, {24, 24, 1}},
      {{1, 3, 4, 5}, {0, 2, 3, 1}, 1, {1, 20, 3}, {0, 1, 20}, {60, 3, 1}},
      {{1, 7}, {1, 0}, 1, {1, 1, 7}, {0, 0, 1}, {7, 7, 1}},
      {{2, 3, 4, 5}, {3, 2, 1, 0}, 5, {4, 3, 2}, {5, 20, 60}, {6, 2, 1}},
      {{1, 1, 1}, {2, 0, 1}, 1, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
  };
  auto op = packOp(OpType::Transpose);
  const GeometryComputer* g =
      GeometryComputer::search(static_cast<int>(OpType::Transpose), 0);
  GeoFixture fx;
  for (const Case& c : kCases) {
    auto in = GeoTensor(c.shape);
    // Created with host memory, because the computer reads the permutation's values while it
    // builds the regions.
    TensorPtr perm(
        Tensor::create({static_cast<int>(c.perm.size())}, kInt32, nullptr));
    std::copy(c.perm.begin(), c.perm.end(), perm->host<int32_t>());
    // The shape is a placeholder: the expected regions follow from the input's shape and the
    // permutation alone.
    auto out = GeoTensor({1});
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    ASSERT_TRUE(g->onCompute(rootOp(op), {in.get(), perm.get()}, {out.get()},
                             ctx, list));
    EXPECT_TRUE(list.body.empty());
    const auto& regions = TensorUtils::describe(out.get())->regions;
    ASSERT_EQ(c.regions, regions.size());
    const RasterRegion& r = regions[0];
    EXPECT_EQ(c.size, GeoSizes(r));
    // With extents of 1 a stride is not applied, so the source strides are not compared for this
    // case.
    if (c.shape != std::vector<int>{1, 1, 1}) {
      EXPECT_EQ(c.src, GeoSrc(r));
    }
    EXPECT_EQ(c.dst, GeoDst(r));
    EXPECT_EQ(in.get(), r.origin);
    // In the reversal, region k starts at source element k, the input's last axis, and fills 4 * 3
    // * 2 = 24 output elements from 24 * k.
    for (size_t k = 0; k < regions.size() && c.regions > 1; ++k) {
      EXPECT_EQ(static_cast<int>(k), regions[k].src.offset);
      EXPECT_EQ(static_cast<int>(24 * k), regions[k].dst.offset);
    }
  }
  // Not a permutation: refused, nothing described.
  auto in = GeoTensor({2, 3});
  TensorPtr bad(Tensor::create({2}, kInt32, nullptr));
  // Axis 1 appears twice and axis 0 is missing.
  bad->host<int32_t>()[0] = 1;
  bad->host<int32_t>()[1] = 1;
  auto out = GeoTensor({1});
  GeometryContext ctx(fx.backend, false, 0);
  CommandList list;
  EXPECT_FALSE(
      g->onCompute(rootOp(op), {in.get(), bad.get()}, {out.get()}, ctx, list));
  EXPECT_TRUE(TensorUtils::describe(out.get())->regions.empty());
}

TEST(GeometryViewsTest, ReshapeViewsAndTheChannelLastDetour) {
  GeoFixture fx;
  const GeometryComputer* reshape =
      GeometryComputer::search(static_cast<int>(OpType::Reshape), 0);
  GeometryContext ctx(fx.backend, false, 0);
  // Not virtual: one full region; virtual: its regions, which stay.
  auto x = GeoTensor({2, 3, 4});
  auto y = GeoTensor({6, 4});
  auto z = GeoTensor({24});
  auto plain = packOp(OpType::Reshape);
  CommandList list;
  ASSERT_TRUE(
      reshape->onCompute(rootOp(plain), {x.get()}, {y.get()}, ctx, list));
  ASSERT_EQ(1u, TensorUtils::describe(y.get())->regions.size());
  EXPECT_EQ(x.get(), TensorUtils::describe(y.get())->regions[0].origin);
  EXPECT_EQ((std::vector<int>{1, 1, 24}),
            GeoSizes(TensorUtils::describe(y.get())->regions[0]));
  ASSERT_TRUE(
      reshape->onCompute(rootOp(plain), {y.get()}, {z.get()}, ctx, list));
  // y is virtual by now, so z takes over its region and reads x directly instead of going through
  // y, which owns no content.
  EXPECT_EQ(x.get(), TensorUtils::describe(z.get())->regions[0].origin);
  // Reading through y must not consume its region; other readers may still need it.
  EXPECT_EQ(1u, TensorUtils::describe(y.get())->regions.size());
  EXPECT_TRUE(list.body.empty());
  EXPECT_TRUE(list.temporaries.empty());

  // NC4HW4 with a channel-last shape: two channel-last temporaries; the
  // values follow numpy's reshape of the NHWC data.
  ReshapeParamsT params;
  params.dimType = 1;
  auto nhwc =
      packOp(OpType::Reshape,
             testkit::makeParam(OpParameter::ReshapeParams, std::move(params)));
  // Shapes are given as NCHW: the input is {1, 2, 3, 4} in NHWC terms and the output {1, 3, 4, 2},
  // 24 elements each.
  auto in = GeoTensor({1, 4, 2, 3}, kFloat32, Tensor::CAFFE_C4);
  auto out = GeoTensor({1, 2, 3, 4}, kFloat32, Tensor::CAFFE_C4);
  CommandList detour;
  ASSERT_TRUE(
      reshape->onCompute(rootOp(nhwc), {in.get()}, {out.get()}, ctx, detour));
  ASSERT_EQ(2u, detour.temporaries.size());
  EXPECT_TRUE(detour.body.empty());
  // Apply the view chain to logical NCHW content of `in`.
  std::vector<float> x_nchw(24);
  for (int i = 0; i < 24; ++i)
    x_nchw[i] = static_cast<float>(i);
  // Evaluates a tensor's regions over src. The -1 fill does not occur in the source data, so a
  // position that no region writes becomes visible.
  auto apply = [](Tensor* t, const std::vector<float>& src, int count) {
    std::vector<float> dst(count, -1.0f);
    for (const RasterRegion& r : TensorUtils::describe(t)->regions)
      EXPECT_TRUE(testkit::ApplyRegion(r, src, dst));
    return dst;
  };
  Tensor* t1 = detour.temporaries[0].get();
  Tensor* t2 = detour.temporaries[1].get();
  EXPECT_EQ(in.get(), TensorUtils::describe(t1)->regions[0].origin);
  // T1 is virtual, so T2 takes its regions and reads `in` directly.
  EXPECT_EQ(in.get(), TensorUtils::describe(t2)->regions[0].origin);
  EXPECT_EQ(t2, TensorUtils::describe(out.get())->regions[0].origin);
  const std::vector<float> v1 = apply(t1, x_nchw, 24);     // NHWC of in
  // Evaluated from x_nchw and not from v1, since the second temporary's region has the input as
  // its origin.
  const std::vector<float> v2 = apply(t2, x_nchw, 24);     // reshaped NHWC
  const std::vector<float> v3 = apply(out.get(), v2, 24);  // NCHW of out
  // NHWC data is reshaped element-order-preserving: out NHWC [1,3,4,2]
  // holds v1 in order, so out NCHW (c, h, w) = v1[(h * 4 + w) * 2 + c].
  for (int c = 0; c < 2; ++c) {
    for (int h = 0; h < 3; ++h) {
      for (int w = 0; w < 4; ++w)
        EXPECT_EQ(v1[(h * 4 + w) * 2 + c], v3[(c * 3 + h) * 4 + w]);
    }
  }
}

TEST(GeometryViewsTest, ConvertTensorIsAViewWithoutParameters) {
  GeoFixture fx;
  const GeometryComputer* convert =
      GeometryComputer::search(static_cast<int>(OpType::ConvertTensor), 0);
  GeometryContext ctx(fx.backend, false, 0);
  // Without parameters the conversion can only follow the layouts of the two tensors, here NCHW to
  // NHWC.
  auto op = packOp(OpType::ConvertTensor);  // no parameter table
  auto in = GeoTensor({1, 3, 2, 2});
  auto out = GeoTensor({1, 2, 2, 3}, kFloat32, Tensor::TENSORFLOW);
  CommandList list;
  ASSERT_TRUE(
      convert->onCompute(rootOp(op), {in.get()}, {out.get()}, ctx, list));
  EXPECT_TRUE(list.body.empty());
  std::vector<float> nchw(12), nhwc(12, -1.0f);
  for (int i = 0; i < 12; ++i)
    nchw[i] = static_cast<float>(i);
  for (const RasterRegion& r : TensorUtils::describe(out.get())->regions)
    ASSERT_TRUE(testkit::ApplyRegion(r, nchw, nhwc));
  // Here a is the flat position in the 2 x 2 image: c = 2 and a = 1 compare nchw[9] with nhwc[5].
  for (int c = 0; c < 3; ++c) {
    for (int a = 0; a < 4; ++a)
      EXPECT_EQ(nchw[c * 4 + a], nhwc[a * 3 + c]);
  }
}

// ---- The transform ----------------------------------------------------------

struct TransformGraph {
  // Owns the serialized tables that the op pointers in infos refer to, so the graph must outlive
  // their use.
  std::vector<std::vector<uint8_t>> ops;
  std::vector<TensorPtr> tensors;
  std::vector<OpInfo> infos;

  Tensor* add(const std::vector<int>& shape, ElementType type = kFloat32) {
    // The vector holds owning pointers, so the address returned here stays valid when the vector
    // grows.
    tensors.push_back(GeoTensor(shape, type));
    return tensors.back().get();
  }
  void op(std::vector<uint8_t> table,
          std::vector<Tensor*> in,
          std::vector<Tensor*> out) {
    ops.push_back(std::move(table));
    OpInfo info;
    info.inputs = std::move(in);
    info.outputs = std::move(out);
    infos.push_back(info);
  }
  // Op pointers once the list is final (the vector may have grown).
  std::vector<OpInfo>& bind() {
    // Needed before markConstants and before run, both of which take the list it returns; calling
    // it again sets the same pointers.
    for (size_t i = 0; i < infos.size(); ++i)
      infos[i].op = rootOp(ops[i]);
    return infos;
  }
};

// The name appears in the transform's error messages, which the failure tests compare literally.
std::vector<uint8_t> ExpandOp(int axis, const char* name = "") {
  ExpandDimsParamsT p;
  p.axis = axis;
  return packOp(OpType::ExpandDims,
                testkit::makeParam(OpParameter::ExpandDimsParams, std::move(p)),
                name);
}

TEST(GeometryTransformTest, RasterBeforeTheFirstContentReaderOnly) {
  GeoFixture fx;
  TransformGraph g;
  Tensor* x = g.add({2, 3});
  TensorUtils::describe(x)->usage = TensorDescription::INPUT;
  Tensor* image = g.add({1, 1, 2, 2});
  TensorUtils::describe(image)->usage = TensorDescription::INPUT;
  // The packed layout keeps this tensor from being treated as a plain view.
  TensorUtils::describe(image)->layout = DataFormat::NC4HW4;  // no view
  // Outputs start with a placeholder shape; run computes the real ones, as the checks on v's shape
  // show.
  Tensor* v = g.add({1});
  Tensor* a = g.add({1});
  Tensor* b = g.add({1});
  Tensor* s = g.add({1});
  Tensor* out = g.add({1});
  Tensor* empty = g.add({0, 3});
  Tensor* emptyView = g.add({1});
  TensorUtils::describe(out)->usage = TensorDescription::OUTPUT;
  g.op(ExpandOp(0), {x}, {v});
  // a and b both read v's content, so v must be rastered before a, and b has to reuse that result.
  g.op(packOp(OpType::BinaryOp, {}, "a"), {v, x}, {a});
  g.op(packOp(OpType::BinaryOp, {}, "b"), {x, v}, {b});
  // Resize reads neither v's content nor (once rewritten into an Interp on
  // its image alone) v at all.
  ResizeParamsT unit;
  unit.xScale = unit.yScale = 1.0f;
  g.op(packOp(OpType::Resize,
              testkit::makeParam(OpParameter::ResizeParams, std::move(unit)),
              "s"),
       {image, v}, {s});
  // Nothing in the graph reads out, but it is a graph output and so still gets its Raster, behind
  // the other commands.
  g.op(ExpandOp(0), {a}, {out});
  // A view with zero elements has nothing to copy: it gets no Raster, yet ends as ordinary backend
  // memory.
  g.op(ExpandOp(0), {empty}, {emptyView});
  std::vector<Tensor*> constants;
  GeometryTransform::markConstants(g.bind(), true, constants);
  EXPECT_TRUE(constants.empty());
  GeometryContext ctx(fx.backend, /*permitsVirtualOutputs=*/true, 0);
  CommandList commands;
  ASSERT_EQ(0, GeometryTransform::run(g.bind(), commands, ctx, fx.backend, 2));
  std::vector<int> types;
  for (const Command& c : commands.body)
    types.push_back(static_cast<int>(c.op->type()));
  // Raster(v), a, b, Interp (from s), Raster(out) at the end.
  EXPECT_EQ((std::vector<int>{128, 19, 19, 30, 128}), types);
  // The Raster writes v itself and the next command reads v, so no copy under another tensor comes
  // between them.
  EXPECT_EQ(v, commands.body[0].outputs[0]);
  EXPECT_EQ(v, commands.body[1].inputs[0]);
  EXPECT_EQ(out, commands.body[4].outputs[0]);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), v->shape());
  EXPECT_EQ((std::vector<int>{0, 3}), empty->shape());
  EXPECT_EQ(TensorDescription::MEMORY_BACKEND,
            TensorUtils::describe(emptyView)->memoryType);

  // An empty graph succeeds and leaves the command list empty.
  std::vector<OpInfo> none;
  CommandList nothing;
  EXPECT_EQ(0, GeometryTransform::run(none, nothing, ctx, fx.backend, 2));
  EXPECT_TRUE(nothing.body.empty());
}

TEST(GeometryTransformTest, ShapeInputsAreFoldedDuringSizing) {
  GeoFixture fx;
  const size_t before = fx.staticChunks();
  TransformGraph g;
  Tensor* x = g.add({2, 3, 4});
  TensorUtils::describe(x)->usage = TensorDescription::INPUT;
  // Host memory is needed here, since the two values are the target shape that Reshape will read.
  g.tensors.emplace_back(Tensor::create({2}, kInt32, nullptr));
  Tensor* c = g.tensors.back().get();
  c->host<int32_t>()[0] = 4;
  c->host<int32_t>()[1] = 6;
  TensorUtils::describe(c)->usage = TensorDescription::CONSTANT;
  Tensor* shape = g.add({1}, kInt32);
  Tensor* y = g.add({1});
  g.op(ExpandOp(0), {c}, {shape});
  g.op(packOp(OpType::Reshape), {x, shape}, {y});
  std::vector<Tensor*> constants;
  GeometryTransform::markConstants(g.bind(), true, constants);
  // shape is listed because its producer reads constants only. The Reshape also reads x, a session
  // input, and stays an ordinary op.
  EXPECT_EQ(std::vector<Tensor*>{shape}, constants);
  EXPECT_EQ(1, g.infos[0].isConstant);
  EXPECT_EQ(0, g.infos[1].isConstant);
  GeometryContext ctx(fx.backend, true, 0);
  CommandList commands;
  // The fold has to happen inside sizing: y's extents are the content of shape, so ExpandDims must
  // have run before Reshape can be sized.
  ASSERT_EQ(0, GeometryTransform::run(g.bind(), commands, ctx, fx.backend, 2));
  EXPECT_EQ((std::vector<int>{1, 2}), shape->shape());
  ASSERT_TRUE(shape->host<int32_t>());
  EXPECT_EQ(4, shape->host<int32_t>()[0]);
  EXPECT_EQ(6, shape->host<int32_t>()[1]);
  // 4 * 6 equals the 24 elements of x, so the reshape is valid.
  EXPECT_EQ((std::vector<int>{4, 6}), y->shape());
  EXPECT_TRUE(commands.body.empty());  // y is a view of x
  // The folded output keeps its buffer, nothing else does.
  EXPECT_EQ(before + 1, fx.staticChunks());
  // The folded constant holds on to its static buffer after run, so the test has to return it.
  fx.backend->onReleaseBuffer(shape, Static);
}

TEST(GeometryTransformTest, SessionInputsFeedingShapesMakeProducersConstant) {
  registerEngineOnce();
  TransformGraph g;
  Tensor* x = g.add({2, 3});
  TensorUtils::describe(x)->usage = TensorDescription::INPUT;
  Tensor* e = g.add({1});
  Tensor* z = g.add({6});
  Tensor* y = g.add({1});
  g.op(ExpandOp(0), {x}, {e});
  g.op(packOp(OpType::Reshape), {z, e}, {y});
  std::vector<Tensor*> constants;
  GeometryTransform::markConstants(g.bind(), true, constants);
  // The Reshape needs e's values to size y, which makes the producer of e constant even though it
  // reads a session input.
  EXPECT_EQ(1, g.infos[0].isConstant);
  EXPECT_EQ(0, g.infos[1].isConstant);
  // The session input itself is re-marked as constant, because its content now decides a shape.
  EXPECT_EQ(TensorDescription::CONSTANT, TensorUtils::describe(x)->usage);
  EXPECT_EQ(std::vector<Tensor*>{e}, constants);
}

// A computer whose temporary T (an ordinary tensor) must be materialised
// before its command: what it does to T is the test's choice.
enum class FoldFault {
  kNoExecution,
  kHugeTemporary,
  kRegionOutside,
  kGeometryFails
};
// Read inside onCompute, as the registered instance is shared by the cases and takes no arguments.
// Each case sets it before running the transform.
FoldFault g_fold_fault = FoldFault::kNoExecution;

class FaultyFoldGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (g_fold_fault == FoldFault::kGeometryFails)
      return false;
    std::vector<int> shape = inputs[0]->shape();
    if (g_fold_fault == FoldFault::kHugeTemporary)
      shape = {1 << 30, 16};
    auto t = std::shared_ptr<Tensor>(Tensor::create(shape, kFloat32));
    TensorDescription* des = TensorUtils::describe(t.get());
    // Makes the temporary a view of the input, so that a fold has to raster it before the command
    // that reads it can run.
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    des->regions.resize(1);
    TensorUtils::setupFullRegion(des->regions[0], inputs[0]);
    if (g_fold_fault == FoldFault::kRegionOutside)
      des->regions[0].src.offset = 5;
    // Concat never has a CPU execution: geometry rewrites it.
    Command c;
    c.buffer = packOp(OpType::Concat);
    // op still refers to the previous bytes after the buffer is replaced, so it must be bound
    // again.
    c.rebindOp();
    c.inputs = {t.get(), t.get()};
    c.outputs = {outputs[0]};
    if (g_fold_fault != FoldFault::kNoExecution) {
      // A Raster that the CPU can run, after T's own.
      c.buffer = context.rasterOpBuffer();
      c.rebindOp();
      c.inputs = {t.get()};
    }
    list.body.push_back(std::move(c));
    // The list must own the temporary, because the command holds a raw pointer to it.
    list.temporaries.push_back(std::move(t));
    return true;
  }
};

TEST(GeometryTransformTest, FoldFailuresGiveTheirCodesAndReturnBuffers) {
  const int kType = 9002;
  // The registry outlives the test, so the guard keeps a repeated run in the same process from
  // registering a second instance.
  static bool registered = false;
  if (!registered) {
    GeometryComputer::registerComputer(std::make_shared<FaultyFoldGeometry>(),
                                       {kType}, 0);
    registered = true;
  }
  // Pairs a fault with the code that run returns and the exact text it prints, which may be empty.
  struct Case {
    FoldFault fault;
    int code;
    const char* message;
    bool limited = false;  // the session's default budget, else none
  };
  const Case kCases[] = {
      {FoldFault::kNoExecution, 4,
       "Don't support type [Concat], \nConst Folder Error for f\n"},
      {FoldFault::kHugeTemporary, 1, "Acquire buffer size = -1\n"},
      {FoldFault::kRegionOutside, 2, ""},
      {FoldFault::kGeometryFails, 2, "Const Folder Error in geometry for f\n"},
      // Within a budget the work is refused before anything is acquired.
      {FoldFault::kHugeTemporary, 1,
       "Can't fold f at plan time: 16384.0 million operations, over the "
       "session's budget of 1024.0\n",
       true},
  };
  // Zero lifts a limit. The huge temporary then gets as far as a failed acquisition; under the
  // default budget it is refused earlier with a different message but the same code.
  ResourceBudget unlimited;
  unlimited.memoryBytes = 0;
  unlimited.loopWork = 0;
  unlimited.foldMillionOps = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    GeoFixture fx(c.limited ? ResourceBudget() : unlimited);
    g_fold_fault = c.fault;
    TransformGraph g;
    Tensor* k = g.add({2, 3});
    // A constant input makes the op foldable, so its geometry runs during the transform instead of
    // being left to the command list.
    TensorUtils::describe(k)->usage = TensorDescription::CONSTANT;
    Tensor* y = g.add({1});
    g.op(packOp(static_cast<OpType>(kType), {}, "f"), {k}, {y});
    std::vector<Tensor*> constants;
    GeometryTransform::markConstants(g.bind(), true, constants);
    ASSERT_EQ(1, g.infos[0].isConstant);
    // Taken before the context exists, so the comparison below also covers buffers acquired on its
    // behalf.
    const size_t before = fx.staticChunks();
    GeometryContext ctx(fx.backend, true, 0);
    CommandList commands;
    int code = -1;
    const std::string printed = GeoPrinted([&] {
      code = GeometryTransform::run(g.bind(), commands, ctx, fx.backend, 2);
    });
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.message, printed);
    // A failed fold must not leave its commands in the caller's list.
    EXPECT_TRUE(commands.body.empty());
    // Only the folded (constant) output may keep a buffer.
    const size_t kept = TensorUtils::describe(y)->backend ? 1 : 0;
    EXPECT_EQ(before + kept, fx.staticChunks());
    if (kept)
      fx.backend->onReleaseBuffer(y, Static);
  }

  // Shapes that cannot be computed, or not addressed in 32 bits, stop the
  // transform with 3.
  GeoFixture fx;
  {
    TransformGraph g;
    // 2^20 * 2^12 is 2^32 elements, more than a 32-bit count can hold.
    Tensor* x = g.add({1 << 20, 1 << 12});
    g.op(ExpandOp(0, "big"), {x}, {g.add({1})});
    GeometryContext ctx(fx.backend, true, 0);
    CommandList commands;
    int code = -1;
    EXPECT_EQ("Compute Shape Error for big\n", GeoPrinted([&] {
                code = GeometryTransform::run(g.bind(), commands, ctx,
                                              fx.backend, 2);
              }));
    EXPECT_EQ(3, code);
  }
  // These control-flow ops carry no parameters here, so their output shapes cannot be worked out.
  for (OpType type : {OpType::While, OpType::If}) {
    TransformGraph g;
    Tensor* x = g.add({2});
    g.op(packOp(type, {}, "w"), {x}, {g.add({1})});
    GeometryContext ctx(fx.backend, true, 0);
    CommandList commands;
    int code = -1;
    // The transform runs while this argument is evaluated, so code is already set when the next
    // check reads it.
    EXPECT_EQ("Compute Shape Error for w\n", GeoPrinted([&] {
                code = GeometryTransform::run(g.bind(), commands, ctx,
                                              fx.backend, 2);
              }));
    EXPECT_EQ(3, code);
  }
}

}  // namespace
}  // namespace Ulmo
