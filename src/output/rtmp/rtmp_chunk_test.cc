/*
 * Checks the RTMP client against real sockets, first at the level of single chunks and commands,
 * then as a whole publish. The fixture joins two sessions by a socketpair and skips the handshake,
 * so one end can write a message while the other is read raw or through the client's own reader.
 * The later tests run connect, wait and close against a scripted server on the loopback address,
 * which records what it receives. Log lines go through one global pointer guarded by a mutex,
 * since client and server log from different threads.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"
#include "output/rtmp/rtmp_test_server.h"

namespace avcore {
namespace {

using namespace test_server;

// The scripted servers below log from their own threads.
std::mutex g_lines_mutex;
// Points into the live ChunkClientLog and owns nothing; while it is null, logged lines are
// dropped.
std::vector<std::string>* g_lines = nullptr;
// Formats before taking the lock, which then covers just the list. A line longer than 2047
// characters is cut, so a text searched for must lie before that.
void Collect(int, const char* format, va_list args) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), format, args);
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  if (g_lines)
    g_lines->push_back(buf);
}

// Captures log lines for the length of a scope. It works through the one global list pointer and
// the one callback, so two must not be alive together: the second would take over the lines of the
// first, and the end of either would stop both.
class ChunkClientLog {
 public:
  ChunkClientLog() {
    // The list is in place before the callback is installed, so the first line logged is kept.
    g_lines = &lines_;
    RTMP_SetLogCallback(&Collect);
  }
  ~ChunkClientLog() {
    // The callback goes first, then the pointer under the lock: a Collect still running on another
    // thread either finishes its push before lines_ is destroyed or finds null.
    RTMP_SetLogCallback(nullptr);
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines = nullptr;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one. The match is on any
  // part of the line.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    int n = 0;
    for (const auto& l : lines_)
      n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

// A session on one end of a socketpair; the test reads and writes the other
// end, or drives it as a second session.
class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two ends are connected at once, so both sessions start where a finished handshake would
    // leave them, ready for chunks.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ours_ = Make(sv[0]);
    peer_ = Make(sv[1]);
  }
  // Some tests also call this in mid-test, followed by SetUp, to go on with a new pair after a
  // session was closed. Pointers taken from ours_ or peer_ before that are then stale.
  void TearDown() override {
    RTMP_Free(ours_);
    RTMP_Free(peer_);
  }
  static RtmpSession* Make(int fd) {
    RtmpSession* r = RTMP_Allocate();
    RTMP_InitSession(r);
    // Set after RTMP_InitSession, so that nothing the init does to the socket field can undo it.
    r->m_sb.sb_socket = fd;
    return r;
  }
  // Everything the peer end has received so far.
  std::string Drain() {
    // Receives straight from the descriptor, past the peer session's own read buffer. Bytes that
    // session has already buffered would not show up here, so a test either drains a message or
    // reads it through peer_.
    std::string out;
    char buf[65536];
    pollfd p{peer_->m_sb.sb_socket, POLLIN, 0};
    // A zero time-out takes what is there and never waits. That is enough because a write to a
    // local socketpair is readable by the time the send returns.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = recv(peer_->m_sb.sb_socket, buf, sizeof(buf), 0);
      // A closed end is also reported as readable; without this exit the loop would spin on it.
      if (n <= 0)
        break;
      out.append(buf, n);
    }
    return out;
  }
  static bool Send(RtmpSession* r,
                   int channel,
                   uint8_t header_type,
                   uint8_t type,
                   uint32_t timestamp,
                   const std::string& body,
                   int32_t stream_id = 0) {
    return SendMessage(r, channel, header_type, type, timestamp, body,
                       stream_id);
  }
  // Reads chunks until one message is complete; counts the reads.
  static bool ReadMessage(RtmpSession* r, RtmpPacket* packet, int* reads) {
    *reads = 0;
    // The same packet is passed to every read, and a partial message leaves it without a body. On
    // true the caller owns the body and must free it; false means a read failed before a message
    // was complete.
    while (RTMP_ReadPacket(r, packet)) {
      ++*reads;
      if (RtmpPacket_IsReady(*packet))
        return true;
    }
    return false;
  }

  RtmpSession* ours_ = nullptr;
  RtmpSession* peer_ = nullptr;
};

// Takes numbers so that zero bytes and values above 0x7F can be written plainly; a string built
// from a literal would end at the first zero.
std::string ChunkBytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes)
    s.push_back(static_cast<char>(b));
  return s;
}

// The cases sit on both sides of each change of form. Ids up to 63 fit the first byte, 64 to 319
// put id - 64 in a second byte, and larger ones put id - 64 in two bytes, low byte first: 400 - 64
// = 336 = 1 * 256 + 80, hence 80, 1.
TEST_F(SessionPair, BasicHeadersOfOneTwoAndThreeBytes) {
  const struct {
    int channel;
    std::string basic;
  } kCases[] = {
      {3, ChunkBytes({0x03})},          {63, ChunkBytes({0x3F})},
      {64, ChunkBytes({0x00, 0})},      {70, ChunkBytes({0x00, 6})},
      {319, ChunkBytes({0x00, 255})},   {320, ChunkBytes({0x01, 0, 1})},
      {400, ChunkBytes({0x01, 80, 1})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.channel);
    ASSERT_TRUE(Send(ours_, c.channel, RTMP_PACKET_SIZE_LARGE, 9, 0, "x"));
    std::string wire = Drain();
    // After the basic header come 11 bytes of message header and the one body byte.
    ASSERT_EQ(c.basic.size() + 11 + 1, wire.size());
    EXPECT_EQ(c.basic, wire.substr(0, c.basic.size()));
    // And the reader finds the same chunk stream.
    RtmpPacket p;
    int reads;
    // Drain has consumed the first copy, so the reader needs a second one.
    ASSERT_TRUE(Send(ours_, c.channel, RTMP_PACKET_SIZE_LARGE, 9, 0, "x"));
    ASSERT_TRUE(ReadMessage(peer_, &p, &reads));
    EXPECT_EQ(c.channel, p.m_nChannel);
    RtmpPacket_FreeBody(&p);
  }
}

TEST_F(SessionPair, LongMessageIsCutInto128ByteChunks) {
  std::string body(300, 'v');
  ASSERT_TRUE(Send(ours_, 4, RTMP_PACKET_SIZE_LARGE, 9, 1000, body, 1));
  std::string wire = Drain();
  // The 300 bytes go out as 128 + 128 + 44, with the 12-byte header in front and one byte before
  // each further chunk.
  ASSERT_EQ(12u + 128 + 1 + 128 + 1 + 44, wire.size());
  // Large header: fmt 0 / cs 4, time 1000, size 300, type 9, stream 1 (LE).
  EXPECT_EQ(
      ChunkBytes({0x04, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x2C, 0x09, 1, 0, 0, 0}),
      wire.substr(0, 12));
  // 0xC4 is header type 3 in the top two bits (0xC0) plus chunk stream 4.
  EXPECT_EQ(ChunkBytes({0xC4}), wire.substr(12 + 128, 1));
  EXPECT_EQ(ChunkBytes({0xC4}), wire.substr(12 + 128 + 1 + 128, 1));
}

// The three-byte time field holds at most 0xFFFFFF, and that value announces a four-byte stamp
// behind the header. 0x01000000 is one above it, so the first header grows from 12 to 16 bytes and
// each continuation from 1 to 5.
TEST_F(SessionPair, ExtendedTimeStampIsRepeatedAfterEveryContinuation) {
  std::string body(300, 'v');
  ASSERT_TRUE(Send(ours_, 4, RTMP_PACKET_SIZE_LARGE, 9, 0x01000000, body, 1));
  std::string wire = Drain();
  const std::string ext = ChunkBytes({0x01, 0, 0, 0});
  ASSERT_EQ(16u + 128 + 5 + 128 + 5 + 44, wire.size());
  EXPECT_EQ(ChunkBytes({0xFF, 0xFF, 0xFF}), wire.substr(1, 3));
  EXPECT_EQ(ext, wire.substr(12, 4));
  EXPECT_EQ(ChunkBytes({0xC4}) + ext, wire.substr(16 + 128, 5));
  EXPECT_EQ(ChunkBytes({0xC4}) + ext, wire.substr(16 + 128 + 5 + 128, 5));

  // Our reader takes the repeated stamp and rebuilds the message.
  ASSERT_TRUE(Send(ours_, 4, RTMP_PACKET_SIZE_LARGE, 9, 0x01000000, body, 1));
  RtmpPacket p;
  int reads;
  ASSERT_TRUE(ReadMessage(peer_, &p, &reads));
  // One read per chunk. A reader that took the repeated stamp for body bytes would shift the rest
  // of the message and fail the comparison below.
  EXPECT_EQ(3, reads);
  EXPECT_EQ(0x01000000u, p.m_nTimeStamp);
  EXPECT_EQ(body, std::string(p.m_body, p.m_nBodySize));
  RtmpPacket_FreeBody(&p);
}

TEST_F(SessionPair, HeaderCompression) {
  const std::string body(10, 'a');
  // Equal size, type and time stamp at delta 0: the second is a 1-byte
  // header.
  ASSERT_TRUE(Send(ours_, 5, RTMP_PACKET_SIZE_MEDIUM, 8, 0, body));
  ASSERT_TRUE(Send(ours_, 5, RTMP_PACKET_SIZE_MEDIUM, 8, 0, body));
  std::string wire = Drain();
  ASSERT_EQ(8u + 10 + 1 + 10, wire.size());
  // Offset 18 is the first message, 8 header bytes and 10 of body.
  EXPECT_EQ(ChunkBytes({0xC5}), wire.substr(18, 1));

  // Equal time stamps after a non-zero delta: a minimum header would make
  // the receiver add that delta again, so a small header with delta 0 goes.
  ASSERT_TRUE(Send(ours_, 6, RTMP_PACKET_SIZE_MEDIUM, 8, 40, body));
  ASSERT_TRUE(Send(ours_, 6, RTMP_PACKET_SIZE_MEDIUM, 8, 40, body));
  wire = Drain();
  ASSERT_EQ(8u + 10 + 4 + 10, wire.size());
  // 0x86 is header type 2 (0x80) on chunk stream 6, followed by a three-byte delta of 0.
  EXPECT_EQ(ChunkBytes({0x86, 0, 0, 0}), wire.substr(18, 4));

  // A different size keeps the medium header; the time field is the delta.
  ASSERT_TRUE(Send(ours_, 6, RTMP_PACKET_SIZE_MEDIUM, 8, 100, "xyz"));
  wire = Drain();
  // 0x46 is header type 1 (0x40) on chunk stream 6. The delta is 100 - 40 = 60, the size 3 and the
  // type 8.
  EXPECT_EQ(ChunkBytes({0x46, 0, 0, 60, 0, 0, 3, 8}), wire.substr(0, 8));

  // The peer's reader turns the deltas back into the same time stamps.
  for (uint32_t ts : {0u, 40u, 40u, 100u, 100u}) {
    // Chunk stream 7 has no history yet, so both ends begin together. The deltas are 0, 40, 0, 60
    // and 0, which repeats a stamp once after each non-zero delta.
    ASSERT_TRUE(Send(ours_, 7, RTMP_PACKET_SIZE_MEDIUM, 8, ts, body));
    RtmpPacket p;
    int reads;
    ASSERT_TRUE(ReadMessage(peer_, &p, &reads));
    EXPECT_EQ(ts, p.m_nTimeStamp);
    RtmpPacket_FreeBody(&p);
  }
}

TEST_F(SessionPair, IncomingMessageNeedsOneReadPerChunk) {
  std::string body(1000, 'm');
  // Each byte is its index modulo 256, so neighbouring chunks differ and one stored at the wrong
  // place would be noticed.
  for (int i = 0; i < 1000; ++i)
    body[i] = static_cast<char>(i);
  ASSERT_TRUE(Send(peer_, 5, RTMP_PACKET_SIZE_LARGE, 9, 77, body));
  RtmpPacket p;
  // Seven chunks carry 7 * 128 = 896 bytes; the eighth brings the last 104 and completes the
  // message.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(RTMP_ReadPacket(ours_, &p));
    EXPECT_FALSE(RtmpPacket_IsReady(p));
    EXPECT_EQ(nullptr, p.m_body);  // the session keeps the partial body
  }
  ASSERT_TRUE(RTMP_ReadPacket(ours_, &p));
  ASSERT_TRUE(RtmpPacket_IsReady(p));
  EXPECT_EQ(77u, p.m_nTimeStamp);
  EXPECT_EQ(body, std::string(p.m_body, p.m_nBodySize));
  RtmpPacket_FreeBody(&p);
}

TEST_F(SessionPair, PingIsAnsweredWithTheSameTime) {
  ASSERT_TRUE(RTMP_SendUserControl(peer_, 6, 1234, 0));
  RtmpPacket p;
  int reads;
  ASSERT_TRUE(ReadMessage(ours_, &p, &reads));
  EXPECT_EQ(0, RTMP_ClientPacket(ours_, &p));
  RtmpPacket_FreeBody(&p);
  // Header type 1 on chunk stream 2, time 0, size 6, type 4; then event 7, the answer to event 6,
  // and 1234 as 0x04D2.
  EXPECT_EQ(ChunkBytes({0x42, 0, 0, 0, 0, 0, 6, 0x04, 0, 7, 0, 0, 0x04, 0xD2}),
            Drain());
}

// Each message takes 10000 body bytes, a 12-byte header and 78 one-byte headers, 10090 in all.
// Thirty of them make 302700 bytes: past 250000 once and well short of 500000, so exactly one
// acknowledgement is due.
TEST_F(SessionPair, AcknowledgementAfterATenthOfThePeerBandwidth) {
  ours_->m_bSendCounter = 1;
  const std::string body(10000, 'b');
  std::vector<uint32_t> acks;
  uint32_t received_at_first_ack = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(Send(peer_, 5, RTMP_PACKET_SIZE_LARGE, 9, i, body));
    RtmpPacket p;
    int reads;
    ASSERT_TRUE(ReadMessage(ours_, &p, &reads));
    RtmpPacket_FreeBody(&p);
    // Drained after every message, so whatever appears was written while that message was being
    // read.
    std::string wire = Drain();
    if (!wire.empty()) {
      // Acknowledgement: medium header on chunk stream 2, type 3, 4 bytes.
      ASSERT_EQ(12u, wire.size());
      EXPECT_EQ(ChunkBytes({0x42, 0, 0, 0, 0, 0, 4, 3}), wire.substr(0, 8));
      acks.push_back(AMF_DecodeInt32(wire.data() + 8));
      if (acks.size() == 1)
        received_at_first_ack = ours_->m_nBytesIn;
    }
  }
  ASSERT_EQ(1u, acks.size());
  EXPECT_GT(acks[0], 250000u);
  // The count is tested as the data comes in, not once per message, so the reported value passes
  // the limit by no more than one chunk's worth.
  EXPECT_LE(acks[0], 250000u + 128);
  // The rest of the message was read after the acknowledgement went out, so the total may already
  // be higher than the value sent.
  EXPECT_GE(received_at_first_ack, acks[0]);
}

TEST_F(SessionPair, ServerChunkSizes) {
  ChunkClientLog log;
  // A size of 0 could never move a message forward, and 0x80000000 does not fit the positive range
  // of the int that holds it; both must end the session.
  const struct {
    uint32_t size;
    bool keeps_session;
  } kCases[] = {{4096, true}, {0, false}, {0x80000000u, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    // Fetched anew in each round, because a refused size replaces the pair and the old pointer
    // with it.
    RtmpSession* r = ours_;
    std::string body(4, 0);
    AMF_EncodeInt32(body.data(), body.data() + 4, c.size);
    ASSERT_TRUE(Send(peer_, 2, RTMP_PACKET_SIZE_LARGE, 1, 0, body));
    RtmpPacket p;
    int reads;
    ASSERT_TRUE(ReadMessage(r, &p, &reads));
    RTMP_ClientPacket(r, &p);
    RtmpPacket_FreeBody(&p);
    EXPECT_EQ(c.keeps_session, RTMP_HasSocket(r) == 1);
    if (c.keeps_session) {
      // This session stays for the next case and now reads in chunks of 4096 while the peer still
      // cuts at 128. The four-byte bodies fit one chunk either way, so the ends stay in step.
      EXPECT_EQ(static_cast<int>(c.size), r->m_inChunkSize);
    } else {
      // A fresh pair for the next case.
      TearDown();
      SetUp();
    }
  }
}

TEST_F(SessionPair, PeerBandwidthOfZeroDoesNotAcknowledgeEveryRead) {
  ours_->m_bSendCounter = 1;
  // Type 6 carries a four-byte bandwidth, here 0, and a limit type byte. A tenth of 0 is 0, a
  // threshold that any read would pass.
  ASSERT_TRUE(Send(peer_, 2, RTMP_PACKET_SIZE_LARGE, 6, 0,
                   ChunkBytes({0, 0, 0, 0, 2})));
  RtmpPacket p;
  int reads;
  ASSERT_TRUE(ReadMessage(ours_, &p, &reads));
  RTMP_ClientPacket(ours_, &p);
  RtmpPacket_FreeBody(&p);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Send(peer_, 5, RTMP_PACKET_SIZE_LARGE, 9, 0, "tiny"));
    ASSERT_TRUE(ReadMessage(ours_, &p, &reads));
    RtmpPacket_FreeBody(&p);
  }
  // Nothing was drained before this, so it also shows that the bandwidth message itself drew no
  // answer.
  EXPECT_EQ("", Drain());
}

TEST_F(SessionPair, CommandsTheClientDoesNotExpectAreOnlyLogged) {
  ChunkClientLog log;
  // No call is pending in this session, so no transaction number can match.
  std::string unmatched = Command("_result", 7, "");
  EXPECT_EQ(0, HandleInvoke(ours_, unmatched.data(), unmatched.size()));
  EXPECT_EQ(1,
            log.Count("received result id 7.000000 without matching request"));

  std::string refused =
      Command("onStatus", 0, StatusInfo("NetStream.Publish.BadName"));
  // A refused publish leaves the socket open; the caller is the one to give up. StreamNotFound
  // below is handled differently and closes the session.
  EXPECT_EQ(0, HandleInvoke(ours_, refused.data(), refused.size()));
  EXPECT_EQ(1, log.Count("onStatus: NetStream.Publish.BadName"));
  EXPECT_TRUE(RTMP_HasSocket(ours_));
  EXPECT_FALSE(ours_->m_bPlaying);

  std::string not_found =
      Command("onStatus", 0, StatusInfo("NetStream.Play.StreamNotFound"));
  EXPECT_EQ(0, HandleInvoke(ours_, not_found.data(), not_found.size()));
  EXPECT_FALSE(RTMP_HasSocket(ours_));
}

// A transaction number that is not one of ours (a small non-negative
// integer) answers no pending call, whatever it would truncate to.
TEST_F(SessionPair, ResultWithAForeignTransactionNumberMatchesNoCall) {
  ours_->m_methodCalls.push_back({"connect", 1});
  ours_->m_methodCalls.push_back({"createStream", 4});
  // 4.5 and 4.000001 would be cut to the pending 4, and 4294967300 leaves 4 in its low 32 bits.
  // NaN, infinity and 1.7e156 have no int value at all, and converting them is undefined in C++,
  // so the range has to be checked before any cast.
  const double kForeign[] = {4.5,
                             4.000001,
                             -4,
                             -4294967296.0,
                             4294967300.0,  // 4 beyond 2^32
                             1.7e156,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
  auto pending = [this] {
    std::string names;
    for (const RtmpMethod& m : ours_->m_methodCalls)
      names += m.name + " ";
    return names;
  };
  ChunkClientLog log;
  for (double txn : kForeign) {
    SCOPED_TRACE(txn);
    std::string result = Command("_result", txn, Number(1));
    EXPECT_EQ(0, HandleInvoke(ours_, result.data(), result.size()));
    ASSERT_EQ("connect createStream ", pending());
  }
  EXPECT_EQ(static_cast<int>(std::size(kForeign)),
            log.Count("without matching request"));

  std::string answer = Command("_result", 4, Number(1));
  HandleInvoke(ours_, answer.data(), answer.size());
  EXPECT_EQ(1, log.Count("received result for method call <createStream>"));
  // The names are searched, not compared as a whole, so calls queued while the answer is handled
  // do not matter. "connect" must still be first in the list.
  EXPECT_EQ(0, pending().find("connect "));
  EXPECT_EQ(std::string::npos, pending().find("createStream"));
}

// The stream id in the answer to createStream is the server's too: one that
// is not a non-negative integer ends the session instead of being used.
TEST_F(SessionPair, CreateStreamAnswerWithAnInvalidStreamIdCloses) {
  for (double id :
       {-1.0, 1.5, 1e20, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(id);
    // Without a pending call the answer would count as unmatched, and its stream id would never be
    // looked at.
    ours_->m_methodCalls.push_back({"createStream", 4});
    std::string answer = Command("_result", 4, Number(id));
    EXPECT_EQ(0, HandleInvoke(ours_, answer.data(), answer.size()));
    EXPECT_FALSE(RTMP_HasSocket(ours_));
    EXPECT_EQ(-1, ours_->m_stream_id);
    TearDown();
    SetUp();
  }
}

// Runs the client's publish steps against `server` with an optional
// interrupt check; returns what RTMP_WaitStreamReady said.
int Publish(int port, RtmpInterruptCheck* check, bool close_after) {
  std::string url =
      "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream1";
  // RTMP_SetupFromUrl writes into its argument and the session keeps pointers into it. Hence a
  // writable, terminated copy that lives until after RTMP_Free.
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  RtmpSession* r = RTMP_Allocate();
  RTMP_InitSession(r);
  RTMP_SetInterruptCallback(r, check);
  // Stays -1 when the URL is refused or the connection fails, which tells these apart from a wait
  // that ran and returned 0.
  int ready = -1;
  if (RTMP_SetupFromUrl(r, buf.data())) {
    RTMP_SetPublishMode(r);
    r->Link.timeout = 2;
    r->Link.flashVer = AVC("FMLE/3.0");
    if (RTMP_ConnectServer(r, nullptr))
      ready = RTMP_WaitStreamReady(r, 10);
  }
  if (close_after)
    RTMP_Close(r);
  RTMP_Free(r);
  return ready;
}

TEST(RtmpPublishTest, CommandSequenceAndTransactionIds) {
  ChunkClientLog log;
  int port = 0;
  std::vector<std::string> steps;
  // Held by pointer so that the test can end the server before it reads `steps`, which the script
  // fills from its own thread.
  auto server = std::make_unique<ScriptedServer>([&](RtmpSession* s) {
    if (!ServerHandshake(s))
      return;
    Invoke connect;
    if (!ReadInvoke(s, &connect))
      return;
    steps.push_back(connect.name + " " + std::to_string(int(connect.txn)));
    EXPECT_EQ(3, connect.channel);
    // Item 0 is the command name, item 1 the transaction number and item 2 the command object;
    // further arguments start at item 3.
    const AMFObject& o = AMF_GetProp(connect.args, nullptr, 2)->p_object;
    ASSERT_EQ(4, o.o_num());
    const char* kNames[] = {"app", "type", "flashVer", "tcUrl"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(kNames[i], std::string(o.o_props[i].p_name.av_val,
                                       o.o_props[i].p_name.av_len));
    }
    EXPECT_EQ("live", std::string(o.o_props[0].p_aval.av_val,
                                  o.o_props[0].p_aval.av_len));
    EXPECT_EQ("nonprivate", std::string(o.o_props[1].p_aval.av_val,
                                        o.o_props[1].p_aval.av_len));
    EXPECT_EQ(
        "rtmp://127.0.0.1:" + std::to_string(port) + "/live",
        std::string(o.o_props[3].p_aval.av_val, o.o_props[3].p_aval.av_len));
    Reply(s,
          Command("_result", 1, StatusInfo("NetConnection.Connect.Success")));
    // The client sends these three without waiting for answers in between, so one reply to the
    // last is enough.
    for (int i = 0; i < 3; ++i) {
      Invoke in;
      if (!ReadInvoke(s, &in))
        return;
      steps.push_back(in.name + " " + std::to_string(int(in.txn)) + " " +
                      Text(in, 3));
    }
    // Number 4 is the transaction of createStream, and the value 1 becomes the message stream id
    // that publish and deleteStream carry below.
    Reply(s, Command("_result", 4, Number(1)));
    Invoke publish;
    if (!ReadInvoke(s, &publish))
      return;
    EXPECT_EQ(4, publish.channel);
    EXPECT_EQ(1, publish.stream_id);
    steps.push_back(publish.name + " " + std::to_string(int(publish.txn)) +
                    " " + Text(publish, 3) + " " + Text(publish, 4));
    Reply(s, Command("onStatus", 0, StatusInfo("NetStream.Publish.Start")));
    // These two come from RTMP_Close, which takes leave of the stream before the socket goes.
    for (int i = 0; i < 2; ++i) {
      Invoke in;
      if (!ReadInvoke(s, &in))
        return;
      steps.push_back(
          in.name + " " + std::to_string(int(in.txn)) + " " +
          (in.name == "deleteStream"
               ? std::to_string(int(AMF_GetProp(in.args, nullptr, 3)->p_number))
               : Text(in, 3)));
    }
  });
  port = server->port();
  EXPECT_EQ(1, Publish(port, nullptr, true));
  server.reset();  // the script ends once the client has closed
  // createStream has no argument after its command object, which leaves the trailing space in its
  // entry.
  const std::vector<std::string> kExpected = {
      "connect 1",       "releaseStream 2 stream1", "FCPublish 3 stream1",
      "createStream 4 ", "publish 5 stream1 live",  "FCUnpublish 6 stream1",
      "deleteStream 7 1"};
  EXPECT_EQ(kExpected, steps);
}

TEST(RtmpPublishTest, RefusedPublishWaitsUntilTheInterruptCheckStops) {
  ChunkClientLog log;
  std::atomic<bool> refused{false};
  std::atomic<int> polls{0};
  struct CheckState {
    std::atomic<bool>* refused;
    std::atomic<int>* polls;
  } state{&refused, &polls};
  RtmpInterruptCheck check;
  check.user_data = &state;
  check.check = [](void* user) -> int {
    auto* st = static_cast<CheckState*>(user);
    ++*st->polls;
    // Asks to stop only once the server has seen the ping answered. A client that gave up at the
    // refusal itself would never send that answer.
    return st->refused->load() ? 1 : 0;
  };
  ScriptedServer server([&](RtmpSession* s) {
    if (!ServerHandshake(s))
      return;
    Invoke in;
    if (!ReadInvoke(s, &in))
      return;
    Reply(s,
          Command("_result", 1, StatusInfo("NetConnection.Connect.Success")));
    for (int i = 0; i < 3; ++i) {
      if (!ReadInvoke(s, &in))
        return;
    }
    Reply(s, Command("_result", 4, Number(1)));
    if (!ReadInvoke(s, &in))
      return;
    Reply(s, Command("onStatus", 0, StatusInfo("NetStream.Publish.BadName")));
    // A ping behind the refusal: its answer shows the client has read the
    // refusal and is still waiting.
    RTMP_SendUserControl(s, 6, 99, 0);
    RtmpPacket p;
    while (RTMP_ReadPacket(s, &p)) {
      if (!RtmpPacket_IsReady(p))
        continue;
      // The first two body bytes of a control message are its event type; 7 is the answer to the
      // ping.
      const bool pong = p.m_packetType == RTMP_PACKET_TYPE_CONTROL &&
                        AMF_DecodeInt16(p.m_body) == 7;
      RtmpPacket_FreeBody(&p);
      if (pong)
        break;
    }
    refused = true;
    char byte;
    ReadN(s, &byte, 1);  // until the client closes
  });
  // 0 and not -1: the connection was made, and it was the wait for the stream that ended.
  EXPECT_EQ(0, Publish(server.port(), &check, true));
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(1, log.Count("onStatus: NetStream.Publish.BadName"));
}

TEST(RtmpPublishTest, SilentServerHandshakeEndsOnTheInterruptCheck) {
  ChunkClientLog log;
  std::atomic<bool> stop{false};
  RtmpInterruptCheck check;
  check.user_data = &stop;
  check.check = [](void* user) -> int {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
  };
  ScriptedServer server([&](RtmpSession* s) {
    // One version byte and the 1536-byte block, the client's whole opening. Once they are in, the
    // client can only be waiting for an answer, and that is when the stop is raised.
    char c0c1[1 + RTMP_SIG_SIZE];
    ReadN(s, c0c1, sizeof(c0c1));  // and never answer
    stop = true;
    char byte;
    ReadN(s, &byte, 1);
  });
  // The stop falls inside RTMP_ConnectServer, so the wait for the stream is never reached.
  EXPECT_EQ(-1, Publish(server.port(), &check, false));
  EXPECT_EQ(1, log.Count("handshake failed."));
}

TEST(RtmpPublishTest, SecureSchemesAreRefusedAfterConnecting) {
  ChunkClientLog log;
  ScriptedServer server([](RtmpSession* s) {
    char byte;
    ReadN(s, &byte, 1);
  });
  // A std::string serves as the writable URL here; it is declared before the session and outlives
  // it.
  std::string url =
      "rtmps://127.0.0.1:" + std::to_string(server.port()) + "/live/s";
  RtmpSession* r = RTMP_Allocate();
  RTMP_InitSession(r);
  ASSERT_TRUE(RTMP_SetupFromUrl(r, url.data()));
  EXPECT_EQ(0, RTMP_ConnectServer(r, nullptr));
  // RTMP_Close has not been called, so the failed connect must have dropped the socket itself.
  EXPECT_FALSE(RTMP_HasSocket(r));
  EXPECT_EQ(1, log.Count("no SSL/TLS support"));
  RTMP_Free(r);
}

// One HTTP request as the tunnel sends it: the request line and the body.
bool ReadHttpRequest(int fd, std::string* line, std::string* body) {
  std::string head;
  char c;
  // Reads byte by byte up to the blank line, so that no body byte is taken along with the head.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1)
      return false;
    head.push_back(c);
  }
  *line = head.substr(0, head.find("\r\n"));
  const size_t cl = head.find("Content-length: ");
  if (cl == std::string::npos)
    return false;
  // 16 is the length of "Content-length: "; the number ends at the line break. The name is matched
  // in exactly this spelling.
  body->resize(std::stoul(head.substr(cl + 16)));
  size_t got = 0;
  // recv may return less than asked for, as a body can arrive in several pieces.
  while (got < body->size()) {
    ssize_t n = recv(fd, &(*body)[got], body->size() - got, 0);
    if (n <= 0)
      return false;
    got += n;
  }
  return true;
}

bool HttpReply(int fd, const std::string& body) {
  const std::string r =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a write to a closed client into a failed call; a SIGPIPE would end the
  // whole test program.
  return send(fd, r.data(), r.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(r.size());
}

TEST(RtmpPublishTest, TunnelCarriesTheHandshakeAndTheConnectCommand) {
  ChunkClientLog log;
  std::vector<std::string> requests;
  std::string connect_body;
  auto server = std::make_unique<ScriptedServer>([&](RtmpSession* s) {
    // The script works on the bare descriptor because the session's own reader expects chunks, not
    // HTTP.
    const int fd = s->m_sb.sb_socket;
    std::string line, body;
    if (!ReadHttpRequest(fd, &line, &body))
      return;
    requests.push_back(line);
    // The client must put this id, without the line break, into the path of every later request.
    HttpReply(fd, "client42\n");
    // 1537 is the version byte plus the 1536-byte block, sent in one request. The reply below
    // skips the version byte and echoes the block.
    if (!ReadHttpRequest(fd, &line, &body) || body.size() != 1537)
      return;
    requests.push_back(line);
    // Polling interval, then S0, S1 and S2 (= C1).
    HttpReply(fd, std::string(1, '\x01') + '\x03' +
                      std::string(RTMP_SIG_SIZE, 's') + body.substr(1));
    for (int i = 0; i < 2; ++i) {  // C2, then the connect command
      if (!ReadHttpRequest(fd, &line, &body))
        return;
      requests.push_back(line);
      HttpReply(fd, std::string(1, '\x01'));
    }
    // Kept now, because the read of the closing request overwrites `body`.
    connect_body = body;
    ReadHttpRequest(fd, &line, &body);  // the client's close
  });
  std::string url =
      "rtmpt://127.0.0.1:" + std::to_string(server->port()) + "/live/s";
  RtmpSession* r = RTMP_Allocate();
  RTMP_InitSession(r);
  ASSERT_TRUE(RTMP_SetupFromUrl(r, url.data()));
  RTMP_SetPublishMode(r);
  EXPECT_EQ(1, RTMP_ConnectServer(r, nullptr));
  RTMP_Close(r);
  RTMP_Free(r);
  server.reset();
  // The number at the end of each path starts at 0 after the open and rises by one per request.
  // The closing request is read but not recorded.
  EXPECT_EQ(
      (std::vector<std::string>{
          "POST /open/1 HTTP/1.1", "POST /send/client42/0 HTTP/1.1",
          "POST /send/client42/1 HTTP/1.1", "POST /send/client42/2 HTTP/1.1"}),
      requests);
  // The connect command went out as one large-header chunk on stream 3.
  ASSERT_GT(connect_body.size(), 12u);
  EXPECT_EQ(0x03, connect_body[0]);
  // Byte 7 is the message type, behind one byte of basic header, three of time and three of size.
  EXPECT_EQ(RTMP_PACKET_TYPE_INVOKE, connect_body[7]);
  EXPECT_NE(std::string::npos, connect_body.find("connect"));
}

}  // namespace
}  // namespace avcore
