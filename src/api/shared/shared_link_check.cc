// An application of libtavo.so in miniature: it includes only the public
// headers and links only the shared library, so a public inline that reaches
// a hidden internal symbol fails to link, and a class whose vtable or
// typeinfo stayed hidden fails here rather than in an application.
#include <cstdio>
#include <cstring>
#include <memory>

#include "api/effects/marlo_material.h"
#include "api/pusher/mtl_view.h"
#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/pusher/tavo_sdk_info.h"
#include "api/pusher/tavo_view.h"
#include "api/rtc/tavo_live_player.h"
#include "api/rtc/tavo_rtc_settings.h"
#include "api/rtc/zeph_rtc_engine.h"

namespace {

// Failures are counted, not fatal, so one run reports each failed check it reaches, and main turns
// the count into the exit status.
int g_failures = 0;

// Returns after a failure too, so code that goes on to use a checked pointer needs its own guard,
// as config and pusher have below.
void Expect(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "shared_link_check: %s\n", what);
    ++g_failures;
  }
}

// Stays empty: make_shared in main can create it only while the delegate has no pure virtual
// method.
class PlayerListener : public ZephLivePlayerDelegate {};

class MaterialListener : public MarloMaterialDelegate {};

// One object stands in for three delegates, so each setter in main receives it converted to a
// different base.
class Listener : public TavoLivePusherInfoDelegate,
                 public TavoLivePusherErrorDelegate,
                 public TavoLivePusherNetworkDelegate {};

}  // namespace

int main() {
  Expect(!TavoSDKInfo::version().empty(), "no SDK version");
  Expect(std::strcmp(TavoLivePushStatusName(TavoLivePushStatusPushing),
                     "Push") == 0,
         "status name");
  Expect(TavoLivePushErrorText(0x30020903) != nullptr, "no error text");
  Expect(TavoLiveURLTools::isPureInteger("123"), "URL tools");

  TavoImage image;
  image.width = image.height = 2;
  // 2 x 2 pixels of 4 bytes take 16 bytes; scaled to 4 x 4 they must take 64. A null result fails
  // the check before its size is read.
  image.rgba.assign(16, 255);
  auto scaled = image.scaledToSize(4, 4);
  Expect(scaled && scaled->rgba.size() == 64, "image scale");
  Expect(TavoLiveAssistTools::encodeURL("a b") == "a%20b", "URL encoding");
  // 32 hexadecimal digits and 4 hyphens make the 36 characters of a UUID's text form.
  Expect(TavoLivePusherHardwareInfo::generateUUID().size() == 36, "UUID");

  auto view = MTLView::initWithFrame({{0, 0}, {375, 667}});
  view->setContentScaleFactor(2);
  view->layoutSubviews();
  // A 375 x 667 frame at scale factor 2 must read back as 750 x 1334.
  Expect(view->getDisplayWidth() == 750 && view->getDisplayHeight() == 1334,
         "GPU view size");
  view->drawRect(view->frame());

  auto config =
      TavoLivePushConfig::initWithResolution(TavoLivePushResolution540P);
  Expect(config != nullptr, "no config");
  // Expect has only recorded the failure; the lines below need a config, so the run ends here.
  if (!config)
    return 1;
  auto pusher = TavoLivePusher::initWithConfig(config);
  Expect(pusher != nullptr, "no pusher");
  if (pusher) {
    // This local reference keeps the listener alive through the checks, whatever kind of reference
    // the pusher holds.
    auto listener = std::make_shared<Listener>();
    pusher->setInfoDelegate(listener);
    pusher->setErrorDelegate(listener);
    pusher->setNetworkDelegate(listener);
    Expect(pusher->infoDelegate() == listener, "delegate not kept");
    Expect(pusher->getLiveStatus() == TavoLivePushStatusInitialized,
           "not initialised");
    std::shared_ptr<TavoLivePusherInterface> base = pusher;
    // The cast back down is decided at run time from typeinfo. A failed cast gives null, which
    // does not equal pusher.
    Expect(std::dynamic_pointer_cast<TavoLivePusher>(base) == pusher,
           "typeinfo of TavoLivePusher differs across the library boundary");
    Expect(pusher->getPushResolution(6).width == 1088, "push resolution");
    Expect(pusher->setQualityMode(2) == -2, "quality mode");
    pusher->destory();
  }

  // The interactive mode: no engine ships, the player refuses what it must.
  Expect(ZephRtcEngine::sharedInstance({}, std::nullopt) == nullptr,
         "an engine shipped");
  Expect(ZephRtcEngine::setLogDirPath("/tmp") == -1, "placeholder log path");
  // Has to run before setLiveHost: the host is set through a static call, not on an object, and
  // the check after it expects the prefix to be filled.
  Expect(TavoRTCSettings::playURLPrefix().empty(), "a default live host");
  TavoRTCSettings::setLiveHost(std::string("live.example.test"));
  Expect(TavoRTCSettings::playURLPrefix() == "nubo://live.example.test/play/",
         "play prefix");
  auto player = TavoLivePlayer::init();
  player->setDelegate(std::make_shared<PlayerListener>());
  Expect(player->setPlayView(nullptr, std::nullopt) == -2, "null view");
  Expect(player->setPlayView(std::make_shared<TavoView>(), std::nullopt) == 0,
         "view");
  // The query holds only x=1 and no userId. The refusal is read from isPlaying.
  player->startPlayWithURL(std::string("nubo://live.example.test/play/r?x=1"));
  Expect(!player->isPlaying(), "played without a user");
  // An interactive configuration gets a pusher from the library itself;
  // with the placeholder engine it can neither preview nor push.
  auto rtc_config = TavoLivePushConfig::init();
  // Set before initWithConfig receives the config, so that the pusher is created for this mode.
  rtc_config->livePushMode = TavoLivePushInteractiveMode;
  auto interactive = TavoLivePusher::initWithConfig(rtc_config);
  Expect(interactive != nullptr, "no interactive pusher");
  if (interactive) {
    Expect(interactive->startPreview(std::make_shared<TavoView>()) == -4,
           "interactive preview without an engine");
    // This address carries a userId, unlike the play address above, so a missing user is not what
    // the -4 stands for here.
    Expect(interactive->startPushWithURL(std::string(
               "nubo://live.example.test/push/r?sdkAppId=a&userId=u")) == -4,
           "interactive push without an engine");
    interactive->destory();
  }
  ZephRtcChannelRelayConfiguration relay;
  relay.addDestChannelInfoWithChannelId("c", ZephRtcAuthInfo());
  Expect(relay.destChannelInfos().size() == 1, "relay configuration");

  // Material downloads: no host, so no default address and no request.
  auto material = MarloMaterial::sharedInstance();
  auto material_listener = std::make_shared<MaterialListener>();
  material->setDelegate(material_listener);
  Expect(material->delegate() == material_listener, "material delegate");
  Expect(!material->getMaterialURL(kMarloMaterialTypeSticker),
         "a default material host");
  // Holds only while nothing earlier in main has set a material address.
  Expect(!material->requestMaterial(kMarloMaterialTypeSticker),
         "a material requested without an address");
  // Reduced to 0 or 1 because a process exit status keeps only 8 bits: a count of 256 would read
  // as success.
  return g_failures == 0 ? 0 : 1;
}
