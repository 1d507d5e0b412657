// Test support: picture files made to cost a decoder more than their size
// suggests.
#ifndef MARLO_TESTING_HOSTILE_PICTURES_H_
#define MARLO_TESTING_HOSTILE_PICTURES_H_

#include <string>

namespace marlo {

// A grey `side`×`side` progressive JPEG of `scans` scans: one DC scan, then
// the same first AC scan over and over. Each is a valid scan that a decoder
// must run over the whole picture.
std::string ManyScanJpeg(int side, int scans);

// A colour baseline `side`×`side` JPEG, to cut short.
std::string PlainJpeg(int side);

}  // namespace marlo

#endif  // MARLO_TESTING_HOSTILE_PICTURES_H_
