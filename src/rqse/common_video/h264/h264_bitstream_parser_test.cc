/*
 * Builds small NAL units bit by bit and checks what the slice, PPS and Annex B helpers read from
 * them. The builder chains field writes and returns the finished bytes, so each sequence of calls
 * mirrors the order in which the parser reads. Inputs are also cut short or made empty to pin the
 * result for unreadable data. Where a log line is part of the behaviour, a capture object is
 * created before the call under test.
 */
#include "rqse/common_video/h264/h264_bitstream_parser.h"

#include <vector>

#include "base/rtc_base/bit_buffer.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes Exp-Golomb and plain fields after a NAL header, then a stop bit.
class Bits {
 public:
  explicit Bits(Bytes header)
      : header_(std::move(header)),
        buffer_(64, 0),
        writer_(buffer_.data(), buffer_.size()) {}
  Bits& ue(uint32_t v) {
    writer_.WriteExponentialGolomb(v);
    return *this;
  }
  Bits& se(int32_t v) {
    // The signed mapping puts positive values on odd codes and the rest on even ones: 1 becomes 1,
    // -1 becomes 2 and 26 becomes 51.
    writer_.WriteExponentialGolomb(v <= 0 ? -2 * v : 2 * v - 1);
    return *this;
  }
  Bits& u(uint32_t v, size_t bits) {
    writer_.WriteBits(v, bits);
    return *this;
  }
  // Call it once per builder, as it writes a stop bit each time. Nothing is escaped, so the fields
  // must not produce the bytes 0, 0, 3 in a row, which the parser would shorten.
  Bytes Done() {
    writer_.WriteBits(1, 1);
    size_t byte, bit;
    writer_.GetCurrentOffset(&byte, &bit);
    Bytes out = header_;
    // A non-zero bit offset means the current byte is partly filled and belongs to the output.
    out.insert(out.end(), buffer_.begin(),
               buffer_.begin() + byte + (bit ? 1 : 0));
    return out;
  }

 private:
  Bytes header_;
  Bytes buffer_;
  // Points into buffer_, so it must be declared after it, and buffer_ must not be resized.
  rtc::BitBufferWriter writer_;
};

TEST(RqseH264BitstreamParserTest, FirstMacroblockAndFirstSlice) {
  H264BitstreamParser parser;
  const Bytes first = Bits({0x65}).ue(0).ue(7).ue(0).Done();
  // Starting at macroblock 120 makes this a later slice of its picture.
  const Bytes later = Bits({0x41}).ue(120).ue(5).ue(0).Done();
  EXPECT_TRUE(parser.IsFirstMBOfSlice(first.data(), first.size()));
  EXPECT_FALSE(parser.IsFirstMBOfSlice(later.data(), later.size()));
  tavo_test::ScopedLogCapture log;
  // Nothing follows the header, so the first read fails; the answer is still true, but with a log
  // line.
  const uint8_t header_only[] = {0x65};
  EXPECT_TRUE(parser.IsFirstMBOfSlice(header_only, 1));
  EXPECT_TRUE(
      log.Contains("IsFirstMBOfSlice: FAILED: "
                   "slice_reader.ReadExponentialGolomb(&golomb_tmp)"));
  EXPECT_TRUE(parser.IsFirstMBOfSlice(nullptr, 0));

  const uint8_t h265_first[] = {0x26, 0x01, 0x80};
  const uint8_t h265_later[] = {0x02, 0x01, 0x40};
  EXPECT_TRUE(parser.IsFirstSliceOfH265Pic(h265_first, 3));
  EXPECT_FALSE(parser.IsFirstSliceOfH265Pic(h265_later, 3));
  // The same bytes cut to the bare header: the flag is missing, so the answer turns to true.
  EXPECT_TRUE(parser.IsFirstSliceOfH265Pic(h265_later, 2));
}

TEST(RqseH264BitstreamParserTest, RccSliceHeaderSize) {
  H264BitstreamParser parser;
  // The codes are first macroblock, slice type, PPS id, width and height in macroblocks less one,
  // the crop flag, then the left, right, top and bottom offsets.
  const Bytes p_slice = Bits({0x41})
                            .ue(0)
                            .ue(0)
                            .ue(0)
                            .ue(79)
                            .ue(44)
                            .u(1, 1)
                            .ue(0)
                            .ue(0)
                            .ue(0)
                            .ue(4)
                            .Done();
  // -1 cannot come out of a successful size read, so it shows whether the outputs were written.
  int width = -1, height = -1;
  // RCC off: three reads, sizes untouched.
  EXPECT_FALSE(parser.ParseWHInRCCSliceHeader(p_slice.data(), p_slice.size(),
                                              &width, &height));
  EXPECT_EQ(width, -1);
  parser.set_rcc(true);
  EXPECT_FALSE(parser.ParseWHInRCCSliceHeader(p_slice.data(), p_slice.size(),
                                              &width, &height));
  EXPECT_EQ(width, 1280);
  // 45 * 16 = 720, less 2 * 4 for the bottom crop.
  EXPECT_EQ(height, 712);

  for (uint32_t i_type : {2u, 7u}) {
    const Bytes i_slice = Bits({0x65}).ue(0).ue(i_type).ue(0).Done();
    width = height = -1;
    EXPECT_FALSE(parser.ParseWHInRCCSliceHeader(i_slice.data(), i_slice.size(),
                                                &width, &height));
    EXPECT_EQ(width, -1) << i_type;
  }

  // Crops that eat the picture, and a cut header, fail.
  const Bytes over_crop = Bits({0x41})
                              .ue(0)
                              .ue(0)
                              .ue(0)
                              .ue(0)
                              .ue(0)
                              .u(1, 1)
                              .ue(4)
                              .ue(4)
                              .ue(0)
                              .ue(0)
                              .Done();
  // The picture is 16 by 16 and the side crops take 2 * (4 + 4) = 16, which leaves a width of 0.
  EXPECT_TRUE(parser.ParseWHInRCCSliceHeader(over_crop.data(), over_crop.size(),
                                             &width, &height));
  tavo_test::ScopedLogCapture log;
  // Four bytes leave 24 bits after the header. The first three codes and the width use 16, and the
  // height needs 11 more, so its read fails.
  EXPECT_TRUE(
      parser.ParseWHInRCCSliceHeader(p_slice.data(), 4, &width, &height));
  EXPECT_TRUE(log.Contains("ParseWHInRCCSliceHeader: FAILED: slice_reader."));
  EXPECT_TRUE(parser.ParseWHInRCCSliceHeader(nullptr, 0, &width, &height));
}

TEST(RqseH264CommonTest, NalScanAndEscapes) {
  // A 4-byte start code at offset 0 and a 3-byte one at offset 7; the payload sizes count the NAL
  // header byte.
  const Bytes stream = {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 1, 0x68, 0xCC};
  const auto units = H264::FindNalUnits(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].start_offset, 0u);
  EXPECT_EQ(units[0].payload_offset, 4u);
  EXPECT_EQ(units[0].payload_size, 3u);
  EXPECT_EQ(units[1].start_offset, 7u);
  EXPECT_EQ(units[1].payload_size, 2u);
  EXPECT_EQ(H264::NalTypeOf(0x67), 7);

  // The bytes 0, 0, 1 would look like a start code, so a 3 is put before the 1.
  const Bytes escaped = {0, 0, 3, 1};
  EXPECT_EQ(H264::UnescapeRbsp(escaped.data(), escaped.size()),
            (Bytes{0, 0, 1}));
  rtc::Buffer out;
  const Bytes raw = {0, 0, 1};
  H264::EscapeRbsp(raw.data(), raw.size(), &out);
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), escaped);
}

TEST(H264PpsReaderTest, ReadsAndRefuses) {
  // Writes a whole PPS in which just the initial QP varies, so a refusal can be put down to that
  // value.
  auto pps_bits = [](int32_t qp_minus26) {
    return Bits({})
        .ue(3)
        .ue(1)
        .u(1, 1)
        .u(0, 1)
        .ue(0)  // ids, CABAC, no slice groups
        .ue(2)
        .ue(0)
        .u(1, 1)
        .u(2, 2)  // refs, weighted prediction
        .se(qp_minus26)
        .se(0)
        .se(0)
        .u(0, 2)
        .u(1, 1)
        .Done();
  };
  const Bytes pps = pps_bits(0);
  const auto info = H264PpsReader::Read(pps.data(), pps.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pps_id, 3u);
  EXPECT_EQ(info->sps_id, 1u);
  EXPECT_TRUE(info->entropy_coding_mode_flag);
  EXPECT_EQ(info->num_ref_idx_l0_default_active_minus1, 2u);
  EXPECT_TRUE(info->weighted_pred_flag);
  EXPECT_EQ(info->weighted_bipred_idc, 2u);
  EXPECT_EQ(info->pic_init_qp_minus26, 0);  // pic_init_qp 26
  EXPECT_EQ(info->redundant_pic_cnt_present_flag, 1u);
  // 25 is the highest value the standard allows for this field.
  const Bytes too_high = pps_bits(26);
  EXPECT_FALSE(H264PpsReader::Read(too_high.data(), too_high.size()));
  // Two bytes end right after weighted_pred_flag, so the fields from weighted_bipred_idc on are
  // missing.
  EXPECT_FALSE(H264PpsReader::Read(pps.data(), 2));

  uint32_t pps_id = 0, sps_id = 0;
  EXPECT_TRUE(H264PpsReader::ReadIds(pps.data(), pps.size(), &pps_id, &sps_id));
  EXPECT_EQ(pps_id, 3u);
  EXPECT_EQ(sps_id, 1u);

  // The header is empty because the reader expects the payload after the NAL header; the third
  // code, 9, is the PPS id.
  const Bytes slice = Bits({}).ue(0).ue(5).ue(9).Done();
  EXPECT_EQ(H264PpsReader::ReadIdFromSlice(slice.data(), slice.size()), 9u);
  EXPECT_FALSE(H264PpsReader::ReadIdFromSlice(slice.data(), 0));
}

}  // namespace
}  // namespace webrtc_qos
