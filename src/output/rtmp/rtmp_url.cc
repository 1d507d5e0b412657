// URL and option handling of the RTMP client.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"

namespace avcore {
namespace {

// Turns a URL followed by space-separated NAME=VALUE options into the link settings of an
// RtmpSession. RTMP_SetupFromUrl drives it: RTMP_SplitUrl cuts the URL into host, port,
// application and raw playpath, RTMP_DecodePlaypath rewrites the playpath, and RTMP_ApplyOption
// stores the options from left to right. Only then are the port, tcUrl and SOCKS proxy completed,
// because an option may have changed what they depend on. Many results are pointer and length
// pairs into the caller's text, so that text must stay in place while the session uses them;
// derived strings are held in the owned_ members of the link.
const char* ProtocolNameLower(int protocol) {
  switch (protocol) {
    case RTMP_PROTOCOL_RTMPT:
      return "rtmpt";
    case RTMP_PROTOCOL_RTMPE:
      return "rtmpe";
    case RTMP_PROTOCOL_RTMPTE:
      return "rtmpte";
    case RTMP_PROTOCOL_RTMPS:
      return "rtmps";
    case RTMP_PROTOCOL_RTMPTS:
      return "rtmpts";
    case RTMP_PROTOCOL_RTMFP:
      return "rtmfp";
    default:
      return "rtmp";
  }
}

// Returns 0 to 15, or -1 for a character that is not a hex digit. Callers test for the -1 before
// combining two digits as high * 16 + low, for both '%' escapes in a playpath and '\' escapes in
// an option.
int UrlHexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The values index kOptTypeNames, so both lists must keep the same order.
enum OptType { OPT_STR, OPT_INT, OPT_BOOL, OPT_CONN };

struct Option {
  // RTMP_ApplyOption matches this without regard to case, then hands this spelling to StringTarget
  // or IntTarget, which compare it exactly.
  const char* name;
  OptType type;
  int flag;  // for booleans
  const char* help;
};

// Drives both the option lookup and the usage text. A new OPT_STR row also needs a branch in
// StringTarget and a new OPT_INT row one in IntTarget, since RTMP_ApplyOption dereferences their
// result without testing for null.
const Option kOptions[] = {
    {"socks", OPT_STR, 0, "Use the specified SOCKS proxy"},
    {"app", OPT_STR, 0, "Name of target app on server"},
    {"tcUrl", OPT_STR, 0, "URL to played stream"},
    {"pageUrl", OPT_STR, 0, "URL of played media's web page"},
    {"swfUrl", OPT_STR, 0, "URL to player SWF file"},
    {"flashver", OPT_STR, 0, "Flash version string (default MAC 10,0,32,18)"},
    {"conn", OPT_CONN, 0, "Append arbitrary AMF data to Connect message"},
    {"playpath", OPT_STR, 0, "Path to target media on server"},
    {"playlist", OPT_BOOL, RTMP_LF_PLST, "Set playlist before play command"},
    {"live", OPT_BOOL, RTMP_LF_LIVE, "Stream is live, no seeking possible"},
    {"subscribe", OPT_STR, 0, "Stream to subscribe to"},
    {"jtv", OPT_STR, 0, "Usher token issued by the streaming service"},
    {"token", OPT_STR, 0, "Key for SecureToken response"},
    {"swfVfy", OPT_BOOL, RTMP_LF_SWFV, "Perform SWF Verification"},
    {"swfAge", OPT_INT, 0, "Number of days to use cached SWF hash"},
    {"start", OPT_INT, 0, "Stream start position in milliseconds"},
    {"stop", OPT_INT, 0, "Stream stop position in milliseconds"},
    {"buffer", OPT_INT, 0, "Buffer time in milliseconds"},
    {"timeout", OPT_INT, 0, "Session timeout in seconds"},
    {"pubUser", OPT_STR, 0, "Publisher username"},
    {"pubPasswd", OPT_STR, 0, "Publisher password"},
};

const char* const kOptTypeNames[] = {"string", "integer", "boolean", "AMF"};

// Maps a name from kOptions to the link field that holds it. The comparison is case-sensitive, so
// pass the spelling of the table and not the user's.
AVal* StringTarget(RtmpSession* r, const char* name) {
  RtmpLink& l = r->Link;
  std::string_view n(name);
  if (n == "socks")
    return &l.sockshost;
  if (n == "app")
    return &l.app;
  if (n == "tcUrl")
    return &l.tcUrl;
  if (n == "pageUrl")
    return &l.pageUrl;
  if (n == "swfUrl")
    return &l.swfUrl;
  if (n == "flashver")
    return &l.flashVer;
  if (n == "playpath")
    return &l.playpath;
  if (n == "subscribe")
    return &l.subscribepath;
  if (n == "jtv")
    return &l.usherToken;
  if (n == "token")
    return &l.token;
  if (n == "pubUser")
    return &l.pubUser;
  if (n == "pubPasswd")
    return &l.pubPasswd;
  return nullptr;
}

// The integer counterpart of StringTarget, with the same exact spelling rule. "buffer" is the one
// option here kept on the session itself and not on its link.
int* IntTarget(RtmpSession* r, const char* name) {
  std::string_view n(name);
  if (n == "swfAge")
    return &r->Link.swfAge;
  if (n == "start")
    return &r->Link.seekTime;
  if (n == "stop")
    return &r->Link.stopTime;
  if (n == "buffer")
    return &r->m_nBufferMS;
  if (n == "timeout")
    return &r->Link.timeout;
  return nullptr;
}

void OptUsage() {
  RTMP_Log(RTMP_LOGERROR, "Valid RTMP options are:\n");
  for (const Option& o : kOptions) {
    RTMP_Log(RTMP_LOGERROR, "%10s %-7s  %s\n", o.name, kOptTypeNames[o.type],
             o.help);
  }
}

// The value of a "conn" option: a type letter, ':' and the value, or inside
// an object "N" + type letter + ':' + name + ':' + value.
bool ParseConn(AMFObject* obj, const AVal& av, int* depth) {
  const char* arg = av.av_val;
  const int len = av.av_len;
  AMFObjectProperty prop;
  const char* p;
  char type;
  // The unnamed form is tested first, so "N:5" is the number 5, while "NN:size:5" is a number
  // named "size": the first N marks a named member and the second is the type.
  if (len >= 2 && arg[1] == ':') {
    type = arg[0];
    p = arg + 2;
  } else if (len >= 3 && arg[0] == 'N' && arg[2] == ':') {
    const char* name_end =
        static_cast<const char*>(memchr(arg + 3, ':', len - 3));
    // A named member makes sense only inside an object, so it is refused until an earlier "O:1"
    // has raised the depth.
    if (!name_end || *depth == 0)
      return false;
    prop.p_name = AVal{arg + 3, static_cast<int>(name_end - (arg + 3))};
    type = arg[1];
    p = name_end + 1;
    if (type == 'Z')
      return false;
  } else {
    return false;
  }
  const int value_len = len - static_cast<int>(p - arg);
  // Copied to get a terminating NUL for atoi and strtod. The option text may have shrunk during
  // unescaping, leaving old characters right after its end that would otherwise be read as part of
  // the number.
  std::string value(p, value_len);
  switch (type) {
    case 'B':
      prop.p_type = AMF_BOOLEAN;
      prop.p_number = atoi(value.c_str()) ? 1.0 : 0.0;
      break;
    case 'S':
      prop.p_type = AMF_STRING;
      // Points into the option text and not into the local copy, which is gone when this function
      // returns.
      prop.p_aval = AVal{p, value_len};
      break;
    case 'N':
      prop.p_type = AMF_NUMBER;
      prop.p_number = strtod(value.c_str(), nullptr);
      break;
    case 'Z':
      prop.p_type = AMF_NULL;
      break;
    case 'O':
      // A nonzero value opens an object and zero closes one. Closing adds no property, so it
      // returns before AMF_AddProp.
      if (atoi(value.c_str())) {
        prop.p_type = AMF_OBJECT;
      } else {
        // Closes the innermost open object; nothing to close is refused.
        if (*depth == 0)
          return false;
        --*depth;
        return true;
      }
      break;
    default:
      return false;
  }
  // Walks down to the innermost open object. The last property at each open level is the open
  // object itself, because everything added since it was opened went inside it. After "O:1" the
  // depth is 1 and "NS:k:v" lands in that object; after "O:0" the next value goes to the root
  // again.
  AMFObject* target = obj;
  for (int i = 0; i < *depth; ++i)
    target = &target->o_props.back().p_object;
  AMF_AddProp(target, prop);
  // Raised only after the object has been added, so the object lands in its parent and the next
  // conn option lands inside it. The depth lives in the link and carries over from one option to
  // the next.
  if (prop.p_type == AMF_OBJECT)
    ++*depth;
  return true;
}

}  // namespace

// Splits without copying: host, app and playpath point into url, which must outlive them, and the
// playpath is still escaped. A port of 0 means that none was given. After a refusal the outputs
// may be partly filled and are not to be used; reason is written only on refusal and may be null.
bool RTMP_SplitUrl(const char* url,
                   int* protocol,
                   AVal* host,
                   unsigned* port,
                   AVal* playpath,
                   AVal* app,
                   std::string* reason) {
  *protocol = RTMP_PROTOCOL_RTMP;
  *port = 0;
  *playpath = AVal();
  *app = AVal();
  *host = AVal();
  // A refusal is logged and, when asked for, handed back as its reason.
  auto refuse = [reason](std::string why) {
    RTMP_Log(RTMP_LOGERROR, "RTMP URL refused: %s", why.c_str());
    if (reason)
      *reason = std::move(why);
    return false;
  };

  const char* p = strstr(url, "://");
  if (!p) {
    RTMP_Log(RTMP_LOGERROR, "RTMP URL: No :// in url!");
    return refuse("no \"://\" in the URL");
  }
  const size_t scheme_len = p - url;
  bool known = true;
  if (scheme_len == 4 && strncasecmp(url, "rtmp", 4) == 0) {
    *protocol = RTMP_PROTOCOL_RTMP;
  } else if (scheme_len == 5 && strncasecmp(url, "rtmpt", 5) == 0) {
    *protocol = RTMP_PROTOCOL_RTMPT;
  } else if (scheme_len == 5 && strncasecmp(url, "rtmps", 5) == 0) {
    *protocol = RTMP_PROTOCOL_RTMPS;
  } else if (scheme_len == 5 && strncasecmp(url, "rtmpe", 5) == 0) {
    *protocol = RTMP_PROTOCOL_RTMPE;
  } else if (scheme_len == 5 && strncasecmp(url, "rtmfp", 5) == 0) {
    *protocol = RTMP_PROTOCOL_RTMFP;
  } else if (scheme_len == 6 && strncasecmp(url, "rtmpte", 6) == 0) {
    *protocol = RTMP_PROTOCOL_RTMPTE;
  } else if (scheme_len == 6 && strncasecmp(url, "rtmpts", 6) == 0) {
    *protocol = RTMP_PROTOCOL_RTMPTS;
  } else {
    known = false;
  }
  // An unknown scheme is not refused: the protocol keeps the RTMP value set at the start and
  // parsing goes on.
  if (!known)
    RTMP_Log(RTMP_LOGWARNING, "Unknown protocol!\n");

  p += 3;
  const char* end = p + strlen(p);
  // An IPv6 address is written in brackets, its colons not a port's.
  const char* bracket_end = *p == '[' ? strchr(p, ']') : nullptr;
  if (*p == '[' && !bracket_end)
    return refuse("unterminated '[' in the host");
  // The search for the port's colon starts behind the bracket, so in "[::1]:1935/live" the colons
  // of the address are passed over.
  const char* after_host = bracket_end ? bracket_end + 1 : p;
  const char* col = strchr(after_host, ':');
  const char* slash = strchr(after_host, '/');

  // hostlen counts the brackets and host_chars does not: "[::1]:1935/live" gives 5 and 3. The host
  // ends at the first slash or at the end of the text, and a colon shortens it only when it comes
  // before that, so a colon in the path is ignored.
  size_t hostlen = slash ? static_cast<size_t>(slash - p) : end - p;
  if (col && static_cast<size_t>(col - p) < hostlen)
    hostlen = col - p;
  // No host would leave the resolver an empty name, and a host of 256
  // characters or more would be connected to as none: both are refused.
  const char* host_begin = bracket_end ? p + 1 : p;
  const size_t host_chars =
      bracket_end ? static_cast<size_t>(bracket_end - p - 1) : hostlen;
  if (host_chars == 0) {
    RTMP_Log(RTMP_LOGERROR, "No hostname in URL!");
    return refuse("no host in the URL");
  }
  if (host_chars >= 256) {
    RTMP_Log(RTMP_LOGERROR, "Hostname exceeds 255 characters!");
    return refuse("the host is longer than 255 characters");
  }
  // With brackets the host part must end exactly at ']'. In "[::1]x:1935" it is 6 characters long
  // where 5 are expected, so the URL is refused.
  if (bracket_end && hostlen != static_cast<size_t>(bracket_end + 1 - p))
    return refuse("text after the IPv6 address's ']' that is not a port");
  if (bracket_end) {
    // Brackets hold an IPv6 address and nothing else; the resolver would
    // otherwise be asked for the bracketed text as a name.
    const std::string address(host_begin, host_chars);
    unsigned char buffer[16];
    if (inet_pton(AF_INET6, address.c_str(), buffer) != 1)
      return refuse("the host in '[' ']' is not an IPv6 address");
  }
  host->av_val = host_begin;
  host->av_len = static_cast<int>(host_chars);
  p += hostlen;

  if (*p == ':') {
    // The port runs to the path; a port that is not a number from 1 to
    // 65535 is refused, never replaced by the scheme's default.
    ++p;
    const char* port_end = slash ? slash : end;
    const std::string_view text(p, port_end - p);
    unsigned value = 0;
    // Five digits at most keep the value at 99999 or below, so it cannot overflow before the range
    // test. "1935" builds up as 1, 19, 193, 1935; one character that is not a digit makes the
    // check fail for good.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) {
      digits = digits && c >= '0' && c <= '9';
      value = digits ? value * 10 + (c - '0') : 0;
    }
    if (!digits || value < 1 || value > 65535) {
      RTMP_Log(RTMP_LOGERROR, "Invalid port number!");
      if (text.empty())
        return refuse("no port after ':'");
      // Only a number is repeated: other text may be a password
      // ("user:password@host").
      std::string_view number = text;
      // A leading sign is dropped for this test only, so "-5" still counts as a number and is
      // repeated in the message with its sign.
      if (number[0] == '-' || number[0] == '+')
        number.remove_prefix(1);
      const bool plain =
          !number.empty() && number.size() <= 12 &&
          number.find_first_not_of("0123456789") == std::string_view::npos;
      return refuse(plain ? "the port " + std::string(text) +
                                " is not a number from 1 to 65535"
                          : std::string("the text after the host's ':' is "
                                        "not a port from 1 to 65535"));
    }
    *port = value;
  }

  // A URL of only a host and perhaps a port is accepted, with app and playpath left empty.
  if (!slash) {
    RTMP_Log(RTMP_LOGWARNING, "No application or playpath in URL!");
    return true;
  }
  p = slash + 1;

  const char* slash2 = strchr(p, '/');
  const char* slash3 = slash2 ? strchr(slash2 + 1, '/') : nullptr;
  const char* slash4 = slash3 ? strchr(slash3 + 1, '/') : nullptr;
  // applen is the length of the application and appnamelen is how far to advance before the
  // playpath starts. They differ only for "slist=": "app?slist=x" gives the whole text as
  // application and "?slist=x" as playpath.
  size_t applen = end - p;
  size_t appnamelen = applen;
  // The '?' of the path: one in the host ("h?x/...") would put the
  // application's end before its start.
  const char* ques = strchr(p, '?');
  if (ques && strstr(p, "slist=")) {
    appnamelen = ques - p;
  } else if (strncmp(p, "ondemand/", 9) == 0) {
    applen = 8;
    appnamelen = 8;
  } else {
    // The application takes up to three path segments and leaves the rest to the playpath:
    // "live/s" splits into "live" and "s", "a/b/c" into "a/b" and "c", and "a/b/c/d/e" into
    // "a/b/c" and "d/e". With no further slash all of it is the application.
    if (slash4)
      appnamelen = slash4 - p;
    else if (slash3)
      appnamelen = slash3 - p;
    else if (slash2)
      appnamelen = slash2 - p;
    applen = appnamelen;
  }
  app->av_val = p;
  app->av_len = static_cast<int>(applen);
  p += appnamelen;

  if (*p == '/')
    ++p;
  if (end > p) {
    // The caller owns the decoded text; RTMP_SetupFromUrl keeps it.
    playpath->av_val = p;
    playpath->av_len = static_cast<int>(end - p);
  }
  return true;
}

// Writes the playpath in the form sent to the server: takes the value out of a "?slist=" query,
// moves a known file extension into a prefix, and decodes '%' escapes. "clip.mp4?x=1" becomes
// "mp4:clip?x=1" and "clip.flv" becomes "clip". Empty input gives an empty string.
void RTMP_DecodePlaypath(const AVal& in, std::string* out) {
  out->clear();
  if (in.av_len <= 0 || !in.av_val)
    return;
  std::string_view path(in.av_val, in.av_len);
  std::string_view pp = path;
  bool from_slist = false;
  if (!pp.empty() && pp[0] == '?') {
    size_t s = pp.find("slist=");
    if (s != std::string_view::npos) {
      pp = pp.substr(s + 6);
      size_t amp = pp.find('&');
      if (amp != std::string_view::npos)
        pp = pp.substr(0, amp);
      from_slist = true;
    }
  }

  bool add_mp4 = false, add_mp3 = false, sub_ext = false;
  size_t ext = std::string_view::npos;
  // The extension is the four characters before the first '?', or before the end when there is
  // none. This looks at the text before decoding and is case-sensitive, so "clip%2Emp4" gets no
  // prefix.
  if (pp.size() >= 4) {
    size_t q = pp.find('?');
    if (q == std::string_view::npos)
      ext = pp.size() - 4;
    else if (q >= 4)
      ext = q - 4;
    if (ext != std::string_view::npos) {
      std::string_view e = pp.substr(ext, 4);
      if (e == ".f4v" || e == ".mp4") {
        add_mp4 = sub_ext = true;
      } else if (!from_slist && e == ".flv") {
        sub_ext = true;
      } else if (e == ".mp3") {
        add_mp3 = sub_ext = true;
      }
    }
  }
  if (add_mp4) {
    // A path that already has the prefix keeps its extension too: "mp4:clip.mp4" passes through
    // unchanged.
    if (pp.substr(0, 4) != "mp4:")
      out->append("mp4:");
    else
      sub_ext = false;
  } else if (add_mp3) {
    if (pp.substr(0, 4) != "mp3:")
      out->append("mp3:");
    else
      sub_ext = false;
  }
  for (size_t i = 0; i < pp.size();) {
    // Drops the extension but keeps a query behind it. An escape cannot jump over this position,
    // because the extension starts with '.', which is not a hex digit.
    if (sub_ext && i == ext) {
      i += 4;
      continue;
    }
    // The bound makes sure that both digits exist. "%41" becomes 4 * 16 + 1 = 65, 'A'; an
    // incomplete or malformed escape such as "%4" or "%zz" is copied as it stands.
    if (pp[i] == '%' && i + 2 < pp.size() && UrlHexValue(pp[i + 1]) >= 0 &&
        UrlHexValue(pp[i + 2]) >= 0) {
      out->push_back(static_cast<char>(UrlHexValue(pp[i + 1]) * 16 +
                                       UrlHexValue(pp[i + 2])));
      i += 3;
      continue;
    }
    out->push_back(pp[i]);
    ++i;
  }
}

// Stores one option in the session. Returns false for an unknown name or a bad conn value; the
// other types accept whatever text they get. String values are kept as pointers into the caller's
// text, which must therefore outlive their use.
bool RTMP_ApplyOption(RtmpSession* r, const AVal& name, const AVal& value) {
  for (const Option& o : kOptions) {
    // The lengths are compared first, so that a mere prefix of an option name does not match.
    if (static_cast<int>(strlen(o.name)) != name.av_len ||
        strncasecmp(name.av_val, o.name, name.av_len) != 0)
      continue;
    switch (o.type) {
      case OPT_STR:
        *StringTarget(r, o.name) = value;
        return true;
      case OPT_INT: {
        // The copy ends the digits for strtol. Base 0 lets the prefix choose the base: "0x10" is
        // 16 and "010" is 8; text with no number gives 0.
        std::string v(value.av_val, value.av_len);
        *IntTarget(r, o.name) = static_cast<int>(strtol(v.c_str(), nullptr, 0));
        return true;
      }
      case OPT_BOOL: {
        std::string v(value.av_val, value.av_len);
        for (char& c : v)
          c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // Sets the flag; no value clears it.
        if (v == "1" || v == "on" || v == "yes" || v == "true")
          r->Link.lFlags |= o.flag;
        return true;
      }
      case OPT_CONN:
        if (!ParseConn(&r->Link.extras, value, &r->Link.edepth)) {
          // The value may be a credential: only the option is named.
          RTMP_Log(RTMP_LOGERROR, "Invalid AMF parameter in option %s", o.name);
          return false;
        }
        return true;
    }
  }
  RTMP_Log(RTMP_LOGERROR, "Unknown option %.*s", name.av_len, name.av_val);
  OptUsage();
  return false;
}

// Returns 1 on success and 0 on refusal. The text is modified in place: blanks and '=' become NULs
// and escapes are decoded where they stand. It must be writable and must outlive the session's use
// of the link, because host, app and option values point into it.
int RTMP_SetupFromUrl(RtmpSession* r, char* url) {
  if (!url)
    return 0;
  char* ptr = strchr(url, ' ');
  if (ptr)
    *ptr = '\0';
  // Taken after the cut at the first blank, so it covers the URL without its options. The tcUrl
  // step below relies on that.
  const size_t len = strlen(url);

  int protocol;
  unsigned port;
  AVal playpath;
  if (!RTMP_SplitUrl(url, &protocol, &r->Link.hostname, &port, &playpath,
                     &r->Link.app, &r->m_failure))
    return 0;
  r->Link.protocol = protocol;
  r->Link.port = static_cast<uint16_t>(port);
  // Decoded into a string owned by the link, because the result can differ in length from the
  // URL's text. playpath0 points into that string, so the string must not change afterwards.
  // playpath starts out the same and a "playpath" option can replace it.
  RTMP_DecodePlaypath(playpath, &r->Link.owned_playpath0);
  r->Link.playpath0 =
      AVal{r->Link.owned_playpath0.empty() ? nullptr
                                           : r->Link.owned_playpath0.data(),
           static_cast<int>(r->Link.owned_playpath0.size())};
  r->Link.playpath = r->Link.playpath0;

  while (ptr) {
    *ptr++ = '\0';
    while (*ptr == ' ')
      ++ptr;
    char* p1 = ptr;
    char* p2 = strchr(p1, '=');
    // Trailing blanks, or a last word without '=', end the options without an error.
    if (!p2)
      break;
    AVal opt{p1, static_cast<int>(p2 - p1)};
    *p2++ = '\0';
    AVal arg{p2, 0};
    // Values are cut at the next blank before unescaping, so a blank inside a value has to be
    // written as "\20".
    ptr = strchr(p2, ' ');
    if (ptr) {
      *ptr = '\0';
      arg.av_len = static_cast<int>(ptr - p2);
    } else {
      arg.av_len = static_cast<int>(strlen(p2));
    }
    // Unescape "\xx" in place.
    char* src = p2;
    char* dst = p2;
    int left = arg.av_len;
    // Decoding in place works because three characters shrink to one, so dst never passes src. For
    // "a\20b" the length goes from 5 to 3; the old tail stays in the buffer, which is why the
    // length is recomputed from dst and must be used from then on.
    while (left > 0) {
      if (*src == '\\') {
        if (left < 3)
          return 0;
        int hi = UrlHexValue(src[1]);
        int lo = UrlHexValue(src[2]);
        if (hi < 0 || lo < 0)
          return 0;
        *dst++ = static_cast<char>(hi * 16 + lo);
        src += 3;
        left -= 3;
      } else {
        *dst++ = *src++;
        --left;
      }
    }
    arg.av_len = static_cast<int>(dst - arg.av_val);
    // Judged as the client will use it, after the unescaping: a control
    // character would reach the server, the proxy or a message. The value
    // may be a credential and the name is not yet known: neither is shown.
    for (int i = 0; i < arg.av_len; ++i) {
      // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative values
      // below 0x20.
      const auto byte = static_cast<unsigned char>(arg.av_val[i]);
      if (byte < 0x20 || byte == 0x7f) {
        r->m_failure =
            "an option after the URL holds a control character once "
            "unescaped; none is taken";
        return 0;
      }
    }
    if (!RTMP_ApplyOption(r, opt, arg))
      return 0;
  }

  // The default port first: tcUrl must name the port actually used.
  if (r->Link.port == 0) {
    // SSL is tested before HTTP, so a protocol with both features gets port 443.
    if (r->Link.protocol & RTMP_FEATURE_SSL)
      r->Link.port = 443;
    else if (r->Link.protocol & RTMP_FEATURE_HTTP)
      r->Link.port = 80;
    else
      r->Link.port = 1935;
  }

  if (r->Link.tcUrl.av_len == 0) {
    if (r->Link.app.av_len) {
      if (r->Link.app.av_val >= url && r->Link.app.av_val < url + len) {
        r->Link.tcUrl = AVal{url, static_cast<int>(r->Link.app.av_len +
                                                   (r->Link.app.av_val - url))};
      } else {
        const RtmpLink& l = r->Link;
        std::string host(l.hostname.av_val ? l.hostname.av_val : "",
                         l.hostname.av_len);
        if (host.find(':') != std::string::npos)
          host = "[" + host + "]";  // an IPv6 address
        r->Link.owned_tcUrl = std::string(ProtocolNameLower(l.protocol)) +
                              "://" + host + ":" + std::to_string(l.port) +
                              "/" + std::string(l.app.av_val, l.app.av_len);
        r->Link.tcUrl = AVal{r->Link.owned_tcUrl.data(),
                             static_cast<int>(r->Link.owned_tcUrl.size())};
        r->Link.lFlags |= RTMP_LF_FTCU;
      }
    } else {
      r->Link.tcUrl = AVal{url, static_cast<int>(len)};
    }
  }

  // Tests the pointer and not the length: "socks=" with nothing after it comes through here and is
  // refused for having no host, where leaving the option out means no proxy.
  if (r->Link.sockshost.av_val) {
    // HOST[:PORT], the port a number from 1 to 65535 (1080 when left out).
    // Anything else is refused: a port the proxy cannot have would
    // otherwise become no proxy at all and the push would go out directly.
    std::string socks(r->Link.sockshost.av_val, r->Link.sockshost.av_len);
    if (socks.find('@') != std::string::npos) {
      r->m_failure =
          "the socks option holds user information (\"...@\"), which the "
          "proxy is never sent; it is refused";
      return 0;
    }
    // The host ends at the first colon. Further colons fall into the port text and fail the digit
    // check, so an IPv6 address is refused here.
    const size_t colon = socks.find(':');
    r->Link.socksport = 1080;
    if (colon != std::string::npos) {
      const std::string_view text = std::string_view(socks).substr(colon + 1);
      unsigned value = 0;
      bool digits = !text.empty() && text.size() <= 5;
      for (char c : text) {
        digits = digits && c >= '0' && c <= '9';
        value = digits ? value * 10 + (c - '0') : 0;
      }
      if (!digits || value < 1 || value > 65535) {
        r->m_failure =
            "the socks option's port is not a number from 1 to 65535";
        return 0;
      }
      r->Link.socksport = static_cast<uint16_t>(value);
      socks.resize(colon);
    }
    if (socks.empty()) {
      r->m_failure = "no host in the socks option";
      return 0;
    }
    // The host without its port moves into a string owned by the link, and sockshost is pointed at
    // it in place of the option text.
    r->Link.owned_sockshost = socks;
    r->Link.sockshost = AVal{r->Link.owned_sockshost.data(),
                             static_cast<int>(r->Link.owned_sockshost.size())};
    RTMP_Log(RTMP_LOGDEBUG, "Connecting via SOCKS proxy: %s:%d",
             r->Link.owned_sockshost.c_str(), r->Link.socksport);
  } else {
    r->Link.sockshost = AVal();
    r->Link.socksport = 0;
  }
  return 1;
}

}  // namespace avcore
