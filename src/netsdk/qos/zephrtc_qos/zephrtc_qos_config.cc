/*
 * Lays a string map key by key over the engine's switch and gray records, and turns two plain
 * settings structs into the form the engine and the object take. A key missing from the map writes
 * nothing, so the caller fills both records with defaults before ParseGrayConfig runs. Text never
 * makes a read fail: what can't be read as a value becomes 0. The functions keep no state between
 * calls.
 */
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_config.h"

#include <cctype>
#include <cstdint>

namespace zephnet {

namespace {

// Exactly "true" or "TRUE" is 1; anything else, "1" and "True" included, 0.
void ReadBool(const std::map<std::string, std::string>& config,
              const char* key,
              uint8_t* out) {
  auto it = config.find(key);
  if (it != config.end())
    *out = it->second == "true" || it->second == "TRUE" ? 1 : 0;
}

// Leading blanks, an optional sign, then the decimal digits up to the first
// other character; none gives 0. Saturates at the 32-bit range instead of
// overflowing.
int32_t ParseLeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
       ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps the next multiplication by ten far below the 64-bit limit.
    // The bound is one above INT32_MAX so that -2147483648 can still be reached; "99999999999" is
    // held at 2147483648 here and ends as 2147483647 below.
    if (value > int64_t{INT32_MAX} + 1)
      value = int64_t{INT32_MAX} + 1;
  }
  if (negative)
    value = -value;
  if (value > INT32_MAX)
    value = INT32_MAX;
  return static_cast<int32_t>(value);
}

void ReadInt(const std::map<std::string, std::string>& config,
             const char* key,
             uint32_t* word) {
  auto it = config.find(key);
  if (it != config.end())
    *word = static_cast<uint32_t>(ParseLeadingInt(it->second));
}

// A bool key that fills the low byte of a word.
void ReadBoolWord(const std::map<std::string, std::string>& config,
                  const char* key,
                  uint32_t* word) {
  // Starting from the current low byte means a missing key puts the same byte back; the upper 24
  // bits are kept either way.
  uint8_t value = static_cast<uint8_t>(*word & 0xff);
  ReadBool(config, key, &value);
  *word = (*word & ~0xffu) | value;
}

}  // namespace

rqse_gray_config DefaultRqseGrayConfig() {
  rqse_gray_config gray{};
  gray.words[2] = 1;
  gray.words[4] = 1;
  gray.words[5] = 1;
  return gray;
}

void ParseGrayConfig(const std::map<std::string, std::string>& config,
                     rqse_gray_switch* switches,
                     rqse_gray_config* gray) {
  uint32_t* w = gray->words;
  ReadBool(config, "enable_new_gcc", &switches->enable_new_gcc);
  ReadBool(config, "enable_audio_25k_3red_nack",
           &switches->enable_audio_25k_3red_nack);
  ReadBool(config, "enable_gcc_padding", &switches->enable_gcc_padding);
  // The two kinds of word read text differently: "1" gives 0 in a ReadBoolWord word, while "true"
  // has no digits and gives 0 in a ReadInt word, so enable_avsync_opt=true replaces its default 1
  // with 0.
  ReadBoolWord(config, "enable_quality_preference_mode", &w[0]);
  ReadInt(config, "enable_neteq_optimize", &w[1]);
  ReadInt(config, "enable_avsync_opt", &w[2]);
  ReadBoolWord(config, "enable_video_openh264_scc", &w[3]);
  ReadInt(config, "enable_audio_bw_adpt", &w[4]);
  ReadInt(config, "enable_audio_arq_lag_opt", &w[5]);
  ReadInt(config, "enable_video_adapt_nack_rs", &w[6]);
  ReadInt(config, "enable_bw_alloc_adjust", &w[7]);
  ReadInt(config, "enable_video_enc_strategy", &w[8]);
  ReadInt(config, "enable_video_qos_bbr_strategy", &w[9]);
  ReadInt(config, "enable_video_qos_bbr_strategy_extern", &w[10]);
  ReadInt(config, "enable_audio_opt_strategy", &w[11]);
  ReadInt(config, "enable_audio_opt_strategy_extern", &w[12]);
  ReadInt(config, "enable_video_enc_strategy_extern", &w[15]);
  ReadInt(config, "push_by_sub_changeable", &w[14]);
  // Word 13 (the audio engine word) is always 0 from this object.
  w[13] = 0;
}

QosConfig TakeQosConfig(const QosConfig& requested) {
  // One unusable bound discards the whole request: {0, 500, 200, 0} also loses its interval of 200
  // and its enable_netchange of 0.
  if (requested.rtpBufSize < 1 || requested.rtpBufTime < 1)
    return QosConfig();
  return requested;
}

rqse_config UserConfigToRqseConfig(const UserConfig& config) {
  rqse_config out;
  out.type = config.type;
  out.profile = config.word1;
  out.role = config.client_role;
  // Unsigned, so the shifts move plain bits even when word3 is negative. 0x04030201 splits into
  // mode 1, amd 2, dtx 3 and engine_mode 4.
  const uint32_t w3 = static_cast<uint32_t>(config.word3);
  out.mode = static_cast<uint8_t>(w3 & 0xff);
  out.amd = static_cast<uint8_t>((w3 >> 8) & 0xff);
  out.dtx = static_cast<uint8_t>((w3 >> 16) & 0xff);
  out.engine_mode = static_cast<uint8_t>((w3 >> 24) & 0xff);
  out.h5_compatible_flag =
      static_cast<uint8_t>(static_cast<uint32_t>(config.word4) & 0xff);
  out.duv_mode = config.word5;
  return out;
}

}  // namespace zephnet
