/*
 * Drives the interpreter from model bytes to results and checks both what it returns and the exact
 * lines it prints. Most models are built in memory by two helpers, one a short chain of real
 * operators and one a single counted op. InterpFrom loads bytes into an owned interpreter, and
 * InterpPrinted captures what a call writes to stdout. The tests then follow a session through
 * creation, resizing, running and release, including refused input and use from several threads.
 * Numeric results are compared with NumPy or with an earlier run. The last tests read and write
 * model files used as fuzzer seeds.
 */
#include "ulmo/core/interpreter.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/layer_table.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/test_ops.h"

namespace Ulmo {
namespace {

// Runs fn and returns what it wrote to stdout. GoogleTest allows one stdout capture at a time, so
// calls must not nest. The text of an EXPECT that fails inside fn also lands in the returned
// string, though the failure is still recorded for the test.
std::string InterpPrinted(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// x [1, 3, H, W] -> Permute to NHWC -> Reshape [1, -1] -> 2x + 1 ->
// Reshape [1, H, W, 3].
std::vector<uint8_t> InterpMainModel(int h, int w) {
  // The affine step is a testkit op, not one of the engine's own, so it is registered before a
  // model that uses it is built.
  testkit::registerTestOps();
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 3, h, w});
  const int p = b.addTensor("p");
  PermuteParamsT permute;
  // Output axis i takes input axis dims[i], so {1, 3, 5, 7} becomes {1, 5, 7, 3}.
  permute.dims = {0, 2, 3, 1};
  b.addOp(OpType::Permute, "permute", {x}, {p},
          testkit::makeParam(OpParameter::PermuteParams, permute));
  const int flat = b.addTensor("flat");
  ReshapeParamsT toFlat;
  // The -1 takes whatever is left: for h = 5 and w = 7 the second extent becomes 5 * 7 * 3 = 105.
  toFlat.dims = {1, -1};
  b.addOp(OpType::Reshape, "flatten", {p}, {flat},
          testkit::makeParam(OpParameter::ReshapeParams, toFlat));
  const int a = b.addTensor("a");
  b.addOp(testkit::kAffineOp, "affine", {flat}, {a});
  ReshapeParamsT back;
  back.dims = {1, h, w, 3};
  b.addOp(OpType::Reshape, "unflatten", {a}, {b.addTensor("y")},
          testkit::makeParam(OpParameter::ReshapeParams, back));
  return b.finish();
}

// Input -> counted op: the smallest model that runs.
std::vector<uint8_t> InterpSmallModel(int usage = 0, int format = 0) {
  // With usage 2 the model is marked static and also describes the shapes of x and y. The format
  // is handed to the input, and a value of 2 selects the layout packed by four channels.
  testkit::registerTestOps();
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 4}, 1, format);
  const int y = b.addTensor("y");
  b.addOp(testkit::kCountedOp, "copy", {x}, {y});
  if (usage == 2) {
    b.setStatic();
    b.addTensorInfo(x, {1, 4});
    b.addTensorInfo(y, {1, 4});
  }
  return b.finish();
}

// The result is null when the model is refused. Callers may pass a temporary vector, because
// createFromBuffer copies the bytes. Sessions made from the interpreter stay plain pointers that
// the caller does not delete.
std::unique_ptr<Interpreter> InterpFrom(const std::vector<uint8_t>& bytes) {
  return std::unique_ptr<Interpreter>(
      Interpreter::createFromBuffer(bytes.data(), bytes.size()));
}

// Pairs each refused input with the exact text it must print, so rewording a message in the engine
// means changing it here too. The byte vectors are locals declared before the table, since its
// lambdas capture them by reference and run later in the loop.
TEST(InterpreterTest, RefusedModelsSayWhy) {
  test::ScopedTempDir dir;
  const std::string empty = dir.path() + "/empty.ulmo";
  std::ofstream(empty).close();
  testkit::ModelBuilder noOps;
  noOps.addTensor("a");
  testkit::ModelBuilder third;
  const int x = third.addInput("x", {1});
  third.addOp(OpType::ReLU, "r0", {x}, {third.addTensor("a")});
  third.addOp(OpType::ReLU, "r1", {x}, {});  // no output slot
  const std::vector<uint8_t> good = InterpSmallModel();
  // Half the file is gone, so the flatbuffer's offsets lead outside the buffer and the load fails
  // in verification, before any operator is looked at.
  std::vector<uint8_t> corrupt = testkit::truncated(good, good.size() / 2);
  // An index past the tensor list: the sanity pass's line.
  testkit::ModelBuilder dangling;
  // Only x is in the tensor list, so the output index 7 is out of range. The flatbuffer itself is
  // well formed, which lets the model reach the sanity pass.
  const int dx = dangling.addInput("x", {1});
  dangling.addOp(OpType::ReLU, "r", {dx}, {7});
  const std::vector<uint8_t> noOpsBytes = noOps.finish();
  const std::vector<uint8_t> thirdBytes = third.finish();
  const std::vector<uint8_t> danglingBytes = dangling.finish();
  struct Case {
    std::function<Interpreter*()> make;
    std::string printed;
  } cases[] = {
      {[&] {
         return Interpreter::createFromBuffer(noOpsBytes.data(),
                                              noOpsBytes.size());
       },
       "Model has no oplist\n"},
      {[&] {
         return Interpreter::createFromBuffer(thirdBytes.data(),
                                              thirdBytes.size());
       },
       "Invalid Model, the 2 op is empty\n"},
      {[&] {
         return Interpreter::createFromBuffer(corrupt.data(), corrupt.size());
       },
       "Invalidate buffer to create interpreter\n"
       "The model does not verify: the flatbuffer's tables do not verify (an "
       "offset, length or alignment outside the buffer, or nesting or table "
       "count past the limits)\n"},
      {[&] { return Interpreter::createFromBuffer(good.data(), 0); },
       "Buffer is null for create interpreter\n"},
      // Past the verifier's limit: refused before a byte is read.
      {[&] {
         return Interpreter::createFromBuffer(good.data(), size_t{1} << 31);
       },
       "Invalidate buffer to create interpreter\n"},
      {[&] { return Interpreter::createFromFile(empty.c_str()); },
       "Create interpreter failed, " + empty + " is empty\n"},
      {[&] { return Interpreter::createFromFile(nullptr); },
       "NULL file for create interpreter\n"},
  };
  for (const Case& c : cases) {
    Interpreter* made = nullptr;
    // The expected text must match in full. That also proves no further line was printed, for
    // instance that an oversized length gives one line and not the verifier's second one.
    EXPECT_EQ(c.printed, InterpPrinted([&] { made = c.make(); }));
    EXPECT_EQ(nullptr, made);
    // Deleting null does nothing; this frees the interpreter only when a case was wrongly
    // accepted.
    delete made;
  }
  Interpreter* made = nullptr;
  const std::string printed = InterpPrinted([&] {
    made = Interpreter::createFromBuffer(danglingBytes.data(),
                                         danglingBytes.size());
  });
  // Position 0 means the output starts with this prefix. The rest of the sentence is left open, so
  // the sanity pass may change its details without breaking the test.
  EXPECT_EQ(0u, printed.find("Invalid Model, ")) << printed;
  EXPECT_EQ(nullptr, made);
}

// One session goes through its whole life in order: creation with a fallback backend, input
// lookup, runs, a resize and release. Later steps depend on the state left by earlier ones.
TEST(InterpreterTest, SessionLifecycle) {
  const std::vector<uint8_t> bytes = InterpSmallModel();
  auto net = InterpFrom(bytes);
  ASSERT_TRUE(net);
  SessionConfig config;
  config.type = 3;
  Session* session = nullptr;
  // An unknown backend type does not fail the creation; type 0 takes its place. The line is
  // expected twice for this one call.
  EXPECT_EQ(
      "Can't Find type=3 backend, use 0 instead\n"
      "Can't Find type=3 backend, use 0 instead\n",
      InterpPrinted([&] { session = net->createSession(config); }));
  ASSERT_NE(nullptr, session);
  Tensor* x = net->getSessionInput(session, nullptr);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(x, net->getSessionInput(session, "x"));
  EXPECT_EQ("Error: can't find input: nope\n", InterpPrinted([&] {
              EXPECT_EQ(nullptr, net->getSessionInput(session, "nope"));
            }));
  EXPECT_EQ(nullptr, net->getSessionInput(nullptr, "x"));
  EXPECT_EQ(Success, net->runSession(session));
  // The same extents leave the session resized; new ones do not.
  net->resizeTensor(x, {1, 4});
  // Still allowed without resizeSession, because setting the extents the tensor already has does
  // not mark the session.
  EXPECT_EQ(Success, net->runSession(session));
  net->resizeTensor(x, {2, 4});
  EXPECT_EQ("Can't run session because not resized\n", InterpPrinted([&] {
              EXPECT_EQ(NotResized, net->runSession(session));
            }));
  net->resizeSession(session);
  EXPECT_EQ(Success, net->runSession(session));
  // The output follows the input's new extents: 2 * 4 = 8 elements.
  EXPECT_EQ(8, net->getSessionOutput(session, nullptr)->elementSize());
  // A second resize does nothing.
  EXPECT_EQ(Success, session->resize());
  EXPECT_EQ(session->getOutput("y"), session->getOutput(nullptr));

  // A session of another interpreter is not released here.
  auto other = InterpFrom(bytes);
  // Both interpreters were loaded from the same bytes, so what tells their sessions apart is
  // ownership, not the model. The refused release leaves the session alive, and its own
  // interpreter can still release it.
  Session* foreign = nullptr;
  InterpPrinted([&] { foreign = other->createSession(SessionConfig()); });
  EXPECT_FALSE(net->releaseSession(foreign));
  EXPECT_TRUE(other->releaseSession(foreign));
  EXPECT_TRUE(net->releaseSession(session));
  // The session is already destroyed here. The pointer is only a value that the interpreter no
  // longer finds among its own.
  EXPECT_FALSE(net->releaseSession(session));
}

// A refused resize leaves the tensor's shape alone, yet the session must not go on running with
// the old shape as if the request had worked. It stays blocked until a resize is accepted.
TEST(InterpreterTest, RefusedShapesKeepTheSessionFromRunning) {
  auto net = InterpFrom(InterpSmallModel());
  Session* session = net->createSession(SessionConfig());
  Tensor* x = net->getSessionInput(session, nullptr);
  struct Case {
    std::vector<int> dims;
    std::string printed;
  } cases[] = {
      {{1, 1, 1, 1, 1, 1, 1},
       "Can't resize tensor to 7 dimensions, at most 6\n"},
      {{1, -4}, "Can't resize tensor to the negative extent -4\n"},
      {{65536, 65536}, "Can't resize tensor beyond 2147483647 bytes\n"},
  };
  // The cases share one session, so each must leave it able to run again. The third case asks for
  // 65536 * 65536 = 2^32 elements, past the limit even at one byte each.
  for (const Case& c : cases) {
    const std::vector<int> before = x->shape();
    EXPECT_EQ(c.printed, InterpPrinted([&] { net->resizeTensor(x, c.dims); }));
    EXPECT_EQ(before, x->shape());
    // The resize in between does not help: the refusal outlives resizeSession, and the run still
    // answers NotResized.
    InterpPrinted([&] {
      net->resizeSession(session);
      EXPECT_EQ(NotResized, net->runSession(session));
    });
    // The extents become {1, 11}, then {1, 6}, then {1, 6} again. In the last round the tensor
    // already has that shape, so an accepted resize lifts the refusal even when it changes
    // nothing.
    net->resizeTensor(x, {1, 4 + static_cast<int>(c.dims.size())});
    net->resizeSession(session);
    EXPECT_EQ(Success, net->runSession(session));
  }
}

TEST(InterpreterTest, RefusedAllocationKeepsTheSessionFromRunning) {
  // Packed by four channels, the input outgrows what a tensor may hold
  // although its plain size fits.
  auto net = InterpFrom(InterpSmallModel(0, 2));
  Session* session = net->createSession(SessionConfig());
  Tensor* x = net->getSessionInput(session, nullptr);
  // 16384 * 32767 elements of four bytes are 2147418112 bytes, just under 2147483647. Packing
  // rounds the single channel up to four and makes that four times as much, so resizeTensor
  // accepts the shape and the failure comes only in resizeSession.
  net->resizeTensor(x, {1, 1, 16384, 32767});
  InterpPrinted([&] {
    net->resizeSession(session);
    EXPECT_EQ(NotResized, net->runSession(session));
  });
  // A failed allocation is not final: with a shape that fits, the same session resizes and runs.
  net->resizeTensor(x, {1, 4, 1, 1});
  net->resizeSession(session);
  EXPECT_EQ(Success, net->runSession(session));
}

TEST(InterpreterTest, ReleasedModelKeepsSessionsRunning) {
  // Usage 0 drops the model bytes on releaseModel, so no second session can be made. Usage 2 is a
  // static model, whose bytes the interpreter keeps, so creation still works. In both cases the
  // first session must go on running.
  for (int usage : {0, 2}) {
    auto net = InterpFrom(InterpSmallModel(usage));
    ASSERT_TRUE(net);
    Session* session = net->createSession(SessionConfig());
    ASSERT_NE(nullptr, session);
    net->releaseModel();
    Session* second = nullptr;
    const std::string printed =
        InterpPrinted([&] { second = net->createSession(SessionConfig()); });
    if (usage == 2) {
      EXPECT_NE(nullptr, second);
    } else {
      EXPECT_EQ("The model buffer has been released. Can't create session\n",
                printed);
      EXPECT_EQ(nullptr, second);
    }
    // Executions still read their op tables (ASan watches).
    EXPECT_EQ(Success, net->runSession(session));
  }
}

// A cache file that cannot be read is reported but is no error for the sessions: creating one
// afterwards succeeds and prints nothing.
TEST(InterpreterTest, CacheFileOnTheCpuRuntime) {
  test::ScopedTempDir dir;
  const std::string missing = dir.path() + "/cache.bin";
  auto net = InterpFrom(InterpSmallModel());
  EXPECT_EQ("Load Cache file error.\n",
            InterpPrinted([&] { net->setCacheFile(missing.c_str(), 1024); }));
  Session* session = nullptr;
  EXPECT_EQ("", InterpPrinted(
                    [&] { session = net->createSession(SessionConfig()); }));
  ASSERT_NE(nullptr, session);
  // Creating the session wrote no file either, in line with the runtime having no cache to give.
  EXPECT_FALSE(std::ifstream(missing).good());
  // The CPU runtime accepts any bytes and has no cache to give.
  EXPECT_TRUE(session->loadCache("abc", 3));
  EXPECT_EQ(nullptr, session->getCache().first);
  EXPECT_EQ(0u, session->getCache().second);
}

// Builds the session directly from an empty schedule, without an interpreter. Lookups by the null
// name, which otherwise give the first tensor, must answer null when there is none.
TEST(InterpreterTest, SessionWithoutPipelinesIsInvalid) {
  ScheduleInfo info;
  RuntimeInfo runtime = Interpreter::createRuntime({SessionConfig()});
  Session session(std::move(info), 0, 2, std::move(runtime));
  EXPECT_FALSE(session.valid());
  EXPECT_EQ(nullptr, session.getOutput(nullptr));
  EXPECT_EQ(nullptr, session.getInput(nullptr));
}

// Takes the same input through the engine and through NumPy and demands equal floats, not close
// ones, for several thread counts and both host layouts. It needs a Python with NumPy.
TEST(InterpreterTest, MainRoadMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const int h = 5, w = 7;
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/main.ulmo";
  {
    const std::vector<uint8_t> bytes = InterpMainModel(h, w);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before createFromFile opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::vector<float> input(3 * h * w);
  // The values rise by 0.37 from -11, so all 105 differ and an element put in the wrong place
  // shows up in the comparison.
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = 0.37f * static_cast<float>(i) - 11.0f;
  test::PyOracle py;
  ASSERT_TRUE(py.Put("x", test::NpyArray::Of<float>({1, 3, h, w}, input)));
  std::string error;
  // The constants are np.float32 so that the arithmetic stays in single precision like the
  // engine's. The transposed result is made contiguous before saving, which gives the row-major
  // order the comparison relies on.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "x = np.load('x.npy')\n"
             "y = x.transpose(0, 2, 3, 1) * np.float32(2) + "
             "np.float32(1)\n"
             "np.save('y.npy', np.ascontiguousarray(y))\n",
             &error))
      << error;
  const std::vector<float> expected = py.Get("y").As<float>();
  ASSERT_EQ(input.size(), expected.size());

  for (int threads : {1, 2, 4, 8}) {
    for (int hostType : {Tensor::CAFFE, Tensor::TENSORFLOW}) {
      std::unique_ptr<Interpreter> net(
          Interpreter::createFromFile(path.c_str()));
      ASSERT_TRUE(net);
      SessionConfig config;
      config.type = 0;
      config.numThread = threads;
      Session* session = net->createSession(config);
      ASSERT_NE(nullptr, session);
      Tensor* x = net->getSessionInput(session, nullptr);
      Tensor* y = net->getSessionOutput(session, nullptr);
      ASSERT_TRUE(x && y);
      net->resizeTensor(x, {1, 3, h, w});
      net->resizeSession(session);
      Tensor host(x, hostType, true);
      float* hp = host.host<float>();
      // Fills the host tensor with the same picture in either layout. For c = 1 and i = 2 the
      // source is element 37; it goes to index 37 when channels are planes and to 2 * 3 + 1 = 7
      // when they are interleaved. copyFromHostTensor has to bring both to the same input.
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < h * w; ++i)
          hp[hostType == Tensor::CAFFE ? c * h * w + i : i * 3 + c] =
              input[c * h * w + i];
      ASSERT_TRUE(x->copyFromHostTensor(&host));
      ASSERT_EQ(Success, net->runSession(session)) << threads;
      ASSERT_EQ((std::vector<int>{1, h, w, 3}), y->shape());
      Tensor out(y, Tensor::CAFFE, true);
      ASSERT_TRUE(y->copyToHostTensor(&out));
      const std::vector<float> got(out.host<float>(),
                                   out.host<float>() + expected.size());
      EXPECT_EQ(expected, got) << threads << " " << hostType;
    }
  }
}

// A run hands its inputs' memory on to later tensors (input mode 2), so
// the inputs are copied again before each run: the same data copied in
// gives the same outputs, run after run.
TEST(InterpreterTest, InputCopiedAgainGivesTheSameOutputs) {
  const testkit::LayerNet layers = testkit::buildLayerNet(
      {2, 3, 8, 8},
      {testkit::Layer::conv(8, 3, 1, 1, 1), testkit::Layer::scale(),
       testkit::Layer::maxPool(2, 2), testkit::Layer::depthwise(3, 1, 1),
       testkit::Layer::avgPool(4, 4), testkit::Layer::innerProduct(6),
       testkit::Layer::softmax()},
      5);
  ASSERT_FALSE(layers.model.empty()) << layers.script;
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(layers.model.data(), layers.model.size()));
  ASSERT_NE(nullptr, net);
  SessionConfig config;
  config.numThread = 2;
  Session* session = net->createSession(config);
  ASSERT_NE(nullptr, session);
  Tensor* x = net->getSessionInput(session, "x");
  Tensor* y = net->getSessionOutput(session, "y");
  ASSERT_TRUE(x && y);
  Tensor in(x, Tensor::CAFFE, true);
  // The pattern steps through 0 to 100 in a scattered order, which the scaling maps to values from
  // -1 to 1.
  for (int i = 0; i < in.elementSize(); ++i)
    in.host<float>()[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
  // Each call reads the output into a fresh host tensor and returns a copy of the values, so a
  // later run cannot change an earlier result.
  auto run = [&](bool copyInput) {
    if (copyInput)
      EXPECT_TRUE(x->copyFromHostTensor(&in));
    EXPECT_EQ(Success, net->runSession(session));
    Tensor out(y, Tensor::CAFFE, true);
    EXPECT_TRUE(y->copyToHostTensor(&out));
    return std::vector<float>(out.host<float>(),
                              out.host<float>() + out.elementSize());
  };
  const std::vector<float> first = run(true);
  // Two batch entries with the six outputs of the inner product layer make 12 values.
  ASSERT_EQ(12u, first.size());
  EXPECT_EQ(first, run(true));
  EXPECT_EQ(first, run(true));
  // What the header warns of: without the copy the input holds what the
  // run last wrote over it.
  EXPECT_NE(first, run(false));
}

// One thread keeps running a session while two others look up, resize and release sessions of the
// same interpreter. Each session is used by a single thread; what they share is the interpreter
// itself.
TEST(InterpreterTest, ConcurrentLookupsResizesAndReleases) {
  const std::vector<uint8_t> bytes = InterpSmallModel();
  auto net = InterpFrom(bytes);
  Session* runner = net->createSession(SessionConfig());
  std::vector<Session*> spare;
  for (int i = 0; i < 2; ++i)
    spare.push_back(net->createSession(SessionConfig()));
  std::thread run([&] {
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(Success, net->runSession(runner));
  });
  std::vector<std::thread> others;
  for (int t = 0; t < 2; ++t) {
    others.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The extents alternate between {1, 4} and {2, 4} and resizeSession is never called, so
        // the session is released while it still waits for a resize.
        Tensor* x = net->getSessionInput(spare[t], nullptr);
        net->resizeTensor(x, {1 + i % 2, 4});
      }
      EXPECT_TRUE(net->releaseSession(spare[t]));
    });
  }
  // The threads must be joined before the test returns: they use net and the vectors by reference,
  // and destroying a running std::thread ends the program.
  run.join();
  for (auto& t : others)
    t.join();
}

// A fuzzed model whose operator names as its output a tensor the geometry
// had made a view of others (no memory of its own): refused, never run.
TEST(UlmoSessionFuzzSeeds, OperatorWritingAViewIsRefused) {
  testkit::registerTestOps();
  const std::string schema = TAVO_ULMO_SCHEMA;
  // The corpus folder lies beside the schema file, so its path is the schema's path cut at the
  // last slash.
  std::ifstream in(schema.substr(0, schema.rfind('/')) +
                       "/session_fuzzer_corpus/operator_writes_a_view",
                   std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  // The model itself loads; the refusal comes later. Either no session is made, or there is one
  // whose run does not succeed, and both outcomes count.
  ASSERT_TRUE(net);
  SessionConfig config;
  Session* session = net->createSession(config);
  if (session)
    EXPECT_NE(Success, net->runSession(session));
}

// Writes the valid models of this file as seeds of the session fuzzer: run
// --gtest_also_run_disabled_tests --gtest_filter='*WriteSessionFuzzSeeds*'
// with ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(UlmoSessionFuzzSeeds, DISABLED_WriteSessionFuzzSeeds) {
  // The DISABLED_ prefix keeps this out of normal test runs, since it writes files. The folder
  // must exist already, because ofstream creates no directories.
  const char* folder = std::getenv("ULMO_FUZZ_SEEDS");
  ASSERT_NE(nullptr, folder);
  testkit::ModelBuilder failing;
  const int fx = failing.addInput("x", {1, 4});
  failing.addOp(testkit::kFailResizeOp, "bad", {fx}, {failing.addTensor("y")});
  const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
      {"session_small", InterpSmallModel()},
      {"session_static", InterpSmallModel(2)},
      {"session_packed", InterpSmallModel(0, 2)},
      {"session_main_road", InterpMainModel(3, 5)},
      {"session_failing_resize", failing.finish()},
  };
  // Existing seeds of the same name are overwritten.
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(std::string(folder) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace Ulmo
