// Event reports: a named set of string items that the engine, the crash
// manager and the configuration client send to the application as event
// 0xf003090d, with the items as a JSON object text.
//
//   avcore::ReportEvent(1, avcore::kReportSdkCrashInstalled, {{"k", "v"}});
#ifndef CORE_EVENT_REPORT_H_
#define CORE_EVENT_REPORT_H_

#include <cstdint>
#include <map>
#include <string>

namespace avcore {

class MicroCoreHandler;

inline constexpr uint64_t kEventReport = 0xf003090d;
// Report kinds: the engine's stream-downgrade and encoder-error reports use
// 2, the others 1.
inline constexpr int kReportKindUsage = 1;
inline constexpr int kReportKindStream = 2;

inline constexpr char kReportAudioDeviceRestart[] = "audioDeviceRestart";
inline constexpr char kReportAudioDeviceChange[] = "audioDeviceChange";
inline constexpr char kReportDuvDownToRtmp[] = "duvDownToRtmp";
inline constexpr char kReportSdkCrashInstalled[] = "sdkCrashInstalled";
inline constexpr char kReportSdkCrashCaptured[] = "sdkCrashCaptured";
inline constexpr char kReportSdkLastExitWithCrash[] = "sdkLastExitWithCrash";

using ReportItems = std::map<std::string, std::string>;

// The process-wide report target: the engine sets its micro core when it is
// constructed and clears it when destroyed. Clearing takes effect only for
// the core that is set, and waits for a report in flight to that core.
void SetEventReportCore(MicroCoreHandler* core);
void ClearEventReportCore(MicroCoreHandler* core);

// Sends to the report target; without one the report is dropped.
void ReportEvent(int kind, const std::string& name, const ReportItems& items);
// The same for a crashing thread: false, sending nothing, when this thread
// is inside a report itself or another one holds the target longer than
// `wait_ms`. True when sent or when there is no target.
bool TryReportEvent(int kind,
                    const std::string& name,
                    const ReportItems& items,
                    int wait_ms = 100);
// A kind-1 "bizUsed" report with "bizId" (decimal) and "bizInfo".
void ReportBizUsed(MicroCoreHandler* core, int biz_id, const std::string& info);
// Builds the event message and hands it to `core` (NotifyMsg: delivered on
// this thread). Items whose value is not valid UTF-8 are left out.
void SendEventReport(MicroCoreHandler* core,
                     int kind,
                     const std::string& name,
                     const ReportItems& items);

}  // namespace avcore

#endif  // CORE_EVENT_REPORT_H_
