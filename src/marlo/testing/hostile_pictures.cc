#include "marlo/testing/hostile_pictures.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

// After stdio: jpeglib.h needs FILE and size_t declared.
#include <jpeglib.h>

namespace marlo {

namespace {

// A `side`×`side` JPEG of a diagonal pattern: colour and baseline, or grey
// in two progressive scans.
std::string EncodeJpeg(int side, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = side;
  cinfo.image_height = side;
  const int channels = progressive ? 1 : 3;
  cinfo.input_components = channels;
  cinfo.in_color_space = progressive ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // The encoder checks its script: DC, then AC 1..63, each at full
  // precision.
  static jpeg_scan_info script[2] = {{1, {0}, 0, 0, 0, 0},
                                     {1, {0}, 1, 63, 0, 0}};
  if (progressive) {
    cinfo.scan_info = script;
    cinfo.num_scans = 2;
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(side) * channels);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side * channels; ++x)
      row[x] = static_cast<unsigned char>((x * 7 + y * 13) & 0xff);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return bytes;
}

}  // namespace

std::string PlainJpeg(int side) {
  return EncodeJpeg(side, false);
}

std::string ManyScanJpeg(int side, int scans) {
  const std::string bytes = EncodeJpeg(side, true);
  // The last scan: its SOS marker to the end-of-image marker.
  const size_t sos = bytes.rfind("\xff\xda");
  const size_t eoi = bytes.size() - 2;
  const std::string scan = bytes.substr(sos, eoi - sos);
  std::string out = bytes.substr(0, eoi);
  for (int i = 2; i < scans; ++i)
    out += scan;
  return out + "\xff\xd9";
}

}  // namespace marlo
