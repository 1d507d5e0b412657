// Configuration records of the engine interface.
#ifndef RQSE_RQSE_CONFIG_TYPES_H_
#define RQSE_RQSE_CONFIG_TYPES_H_

#include <cstdint>

// rqse_set_config's record; each type reads only its own fields.
enum rqse_config_type : int32_t {
  RQSE_CONFIG_CLIENT = 1,    // role, profile
  RQSE_CONFIG_AUDIO = 2,     // mode, amd, dtx, engine_mode
  RQSE_CONFIG_DUV_MODE = 3,  // duv_mode (2: plain, no RS-FEC, no audio RED)
  RQSE_CONFIG_H5 = 4,        // h5_compatible_flag
};

struct rqse_config {
  int32_t type = 0;
  int32_t profile = 0;
  int32_t role = 0;
  uint8_t mode = 0;
  uint8_t amd = 0;
  uint8_t dtx = 0;
  uint8_t engine_mode = 0;
  uint8_t h5_compatible_flag = 0;
  int32_t duv_mode = 0;
};

// The three switches handed beside the gray configuration; the engine does
// not read them.
struct rqse_gray_switch {
  uint8_t enable_new_gcc = 1;
  uint8_t enable_audio_25k_3red_nack = 1;
  uint8_t enable_gcc_padding = 1;
};

#endif  // RQSE_RQSE_CONFIG_TYPES_H_
