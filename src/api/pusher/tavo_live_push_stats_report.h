// How the engine's status record becomes the public statistics object and
// its compact report text ("lisp:1,lpause:0,lvsr:812,..."), kept apart from
// the pusher so that every unit and sign rule can be checked on a record.
#ifndef API_PUSHER_TAVO_LIVE_PUSH_STATS_REPORT_H_
#define API_PUSHER_TAVO_LIVE_PUSH_STATS_REPORT_H_

#include <string>

#include "api/pusher/tavo_live_push_stats_info.h"

namespace avcore {
struct LivePushStatusInfo;
}  // namespace avcore

namespace tavo_stats {

// The record a refresh starts from: zeros, except what an engine that has
// not filled it must still show sensibly (one channel, AAC-LC, a key frame
// every two seconds, the software audio encoder).
avcore::LivePushStatusInfo DefaultStatusRecord();

// Copies `record` into `info` with the public rules: negatives shown as 0
// where a negative makes no sense, 32-bit engine values sign-extended into
// the unsigned 64-bit fields, 64-bit drop totals cut to their low 32 bits.
// Leaves reportSlsStr, CPUHold, memoryHold and publishType alone.
void CopyStatusRecord(const avcore::LivePushStatusInfo& record,
                      TavoLivePushStatsInfo* info);

// The report text of `record`; `info` is what CopyStatusRecord made of it.
std::string StatusReportText(const avcore::LivePushStatusInfo& record,
                             const TavoLivePushStatsInfo& info);

}  // namespace tavo_stats

#endif  // API_PUSHER_TAVO_LIVE_PUSH_STATS_REPORT_H_
