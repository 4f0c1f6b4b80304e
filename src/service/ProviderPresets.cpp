/*
 * Finds the IMAP settings and sign-in advice for a mail address. The domain is first looked for in
 * a fixed table; if that fails and the caller allows it, the domain's mail exchangers are fetched
 * over DNS and their names matched against suffixes in the same table, which finds providers that
 * host other people's domains. Callers get pointers into the table, or null when nothing fits. The
 * table is built once and never changed, so the pointers stay good while the program runs.
 */
#include "service/ProviderPresets.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cctype>

namespace {

// Shared by the 163, 126 and yeah.net presets, so a change of wording here reaches all three.
constexpr const char* kNetEaseEnglish =
    "switch IMAP on (Settings, POP3/SMTP/IMAP) and sign in with the authorisation code (授权码) "
    "it gives, not the mail password";
constexpr const char* kNetEaseChinese =
    "网易邮箱：请在设置 → POP3/SMTP/IMAP 中开启 IMAP 服务，并用授权码代替邮箱密码登录";
// Used by both GMX presets and by WEB.DE; the Chinese text below serves the GMX ones only, as
// WEB.DE has its own.
constexpr const char* kOneAndOneEnglish = "switch on POP3 & IMAP access in the web mail's settings";
constexpr const char* kGmxChinese = "GMX：请在网页邮箱设置中开启 POP3 & IMAP 访问";

// Every provider here takes IMAP with TLS from the start on port 993.
ProviderPreset Imaps(const char* name, std::vector<const char*> domains, const char* host,
                     const char* sign_in, const char* english, const char* chinese,
                     std::vector<const char*> mail_exchangers) {
  // The values are given by position, so their order has to follow ProviderPreset. The size and
  // daily limits are not set here: a preset that needs them is wrapped in Limited.
  return ProviderPreset{name,    std::move(domains),        host, 993, true, sign_in, english,
                        chinese, std::move(mail_exchangers)};
}

// Takes the preset by value and returns the altered copy, so it can wrap an Imaps call right
// inside the table. A daily figure of 0 is passed where the table has none to give, as for
// Microsoft and iCloud.
ProviderPreset Limited(ProviderPreset preset, long long append_limit, int daily_down_mb,
                       int daily_up_mb) {
  preset.append_limit = append_limit;
  preset.daily_down_mb = daily_down_mb;
  preset.daily_up_mb = daily_up_mb;
  return preset;
}

std::string Lower(std::string text) {
  // Going through unsigned char matters: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length test must come first, or the subtraction below would wrap around for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const std::vector<ProviderPreset>& ProviderPresets::All() {
  // A local static is built on the first call, and the language makes that happen once even when
  // threads race for it. Order matters only where two presets could match, since the searches take
  // the first. GMX has two entries because its domains are split over two hosts. The mail
  // exchanger suffixes start with a dot, so ".google.com" fits "aspmx.l.google.com" but not
  // "notgoogle.com". A preset with an empty suffix list, such as AOL, can be found by its domains
  // only. Gmail's daily figures, 2400 and 480, stay a little under the 2,500 and 500 its comment
  // names.
  static const std::vector<ProviderPreset> presets = {
      // Gmail: messages up to 35 MB; about 2,500 MB a day down and 500 MB up over IMAP.
      Limited(Imaps("Gmail", {"gmail.com", "googlemail.com"}, "imap.gmail.com", "password",
                    "Gmail takes an app password (turn on 2-Step Verification, then create one "
                    "at myaccount.google.com/apppasswords) or OAuth2 (--oauth, or --auth xoauth2 "
                    "--token-command CMD); the account password is refused",
                    "Gmail 不接受邮箱登录密码：请开启两步验证后在 "
                    "myaccount.google.com/apppasswords 创建应用专用密码，或使用 OAuth2 登录",
                    {".google.com", ".googlemail.com"}),
              35651584, 2400, 480),
      // Microsoft takes 35 MB at least and does not say.
      Limited(Imaps("Microsoft",
                    {"outlook.com", "hotmail.com", "live.com", "msn.com", "hotmail.co.uk",
                     "hotmail.fr", "hotmail.de", "outlook.de", "outlook.fr", "live.cn"},
                    "outlook.office365.com", "xoauth2",
                    "Microsoft accounts refuse passwords over IMAP: sign in with OAuth2 (--oauth, "
                    "or --auth "
                    "xoauth2 --token-command CMD)",
                    "微软邮箱不再接受密码登录 IMAP，请使用 OAuth2 登录",
                    {".mail.protection.outlook.com", ".olc.protection.outlook.com"}),
              36700160, 0, 0),
      Imaps("Yahoo",
            {"yahoo.com", "ymail.com", "rocketmail.com", "yahoo.co.uk", "yahoo.fr", "yahoo.de",
             "yahoo.co.jp"},
            "imap.mail.yahoo.com", "password",
            "Yahoo takes an app password (Account security, Generate app password); the account "
            "password is refused",
            "雅虎邮箱需要应用专用密码（账户安全 → 生成应用密码），不接受登录密码",
            {".yahoodns.net"}),
      Imaps("AOL", {"aol.com", "aim.com"}, "imap.aol.com", "password",
            "AOL takes an app password (Account security, Generate app password)",
            "AOL 邮箱需要应用专用密码（账户安全 → 生成应用密码）", {}),
      // iCloud refuses messages over about 20 MB without saying so.
      Limited(Imaps("iCloud", {"icloud.com", "me.com", "mac.com"}, "imap.mail.me.com", "password",
                    "iCloud takes an app-specific password (appleid.apple.com, Sign-In and "
                    "Security)",
                    "iCloud 邮箱需要 App 专用密码（在 appleid.apple.com 的登录与安全中创建）",
                    {".mail.icloud.com"}),
              20000000, 0, 0),
      Imaps("Fastmail", {"fastmail.com", "fastmail.fm"}, "imap.fastmail.com", "password",
            "Fastmail takes an app password (Settings, Privacy & Security, App passwords)",
            "Fastmail 需要应用密码（设置 → 隐私与安全 → 应用密码）", {".messagingengine.com"}),
      Imaps("Zoho", {"zoho.com", "zohomail.com", "zoho.eu"}, "imap.zoho.com", "password",
            "switch IMAP access on (Settings, Mail Accounts) and, with two-factor sign-in, use "
            "an application-specific password",
            "Zoho：请在设置 → 邮件账户中开启 IMAP；开启两步验证时请使用应用专用密码",
            {".zoho.com", ".zoho.eu"}),
      Imaps("GMX", {"gmx.com", "gmx.us", "gmx.co.uk"}, "imap.gmx.com", "password",
            kOneAndOneEnglish, kGmxChinese, {}),
      Imaps("GMX", {"gmx.net", "gmx.de", "gmx.at", "gmx.ch"}, "imap.gmx.net", "password",
            kOneAndOneEnglish, kGmxChinese, {".gmx.net"}),
      Imaps("WEB.DE", {"web.de"}, "imap.web.de", "password", kOneAndOneEnglish,
            "WEB.DE：请在网页邮箱设置中开启 POP3 & IMAP 访问", {".web.de"}),
      Imaps("Yandex", {"yandex.ru", "yandex.com", "ya.ru", "yandex.by", "yandex.kz"},
            "imap.yandex.com", "password",
            "allow IMAP in the mail settings (Mail clients) and use an app password",
            "Yandex：请在邮箱设置（邮件客户端）中允许 IMAP，并使用应用密码",
            {".yandex.net", ".yandex.ru"}),
      Imaps("QQ Mail", {"qq.com", "foxmail.com", "vip.qq.com"}, "imap.qq.com", "password",
            "switch IMAP on (Settings, Account) and sign in with the authorisation code "
            "(授权码) it gives, not the QQ password",
            "QQ 邮箱：请在设置 → 账户中开启 IMAP 服务，并用生成的授权码代替 QQ 密码登录",
            {".qq.com"}),
      Imaps("NetEase 163", {"163.com", "vip.163.com"}, "imap.163.com", "password", kNetEaseEnglish,
            kNetEaseChinese, {".163.com", ".netease.com"}),
      Imaps("NetEase 126", {"126.com", "vip.126.com"}, "imap.126.com", "password", kNetEaseEnglish,
            kNetEaseChinese, {}),
      Imaps("NetEase yeah.net", {"yeah.net"}, "imap.yeah.net", "password", kNetEaseEnglish,
            kNetEaseChinese, {}),
      Imaps("Sina", {"sina.com", "sina.cn", "vip.sina.com"}, "imap.sina.com", "password",
            "switch IMAP on in the mail settings and sign in with the authorisation code (授权码)",
            "新浪邮箱：请在设置中开启 IMAP 服务，并用授权码登录", {}),
      Imaps("Sohu", {"sohu.com"}, "imap.sohu.com", "password",
            "switch IMAP on in the mail settings and sign in with the separate password it sets",
            "搜狐邮箱：请在设置中开启 IMAP 服务，并用独立密码（授权码）登录", {}),
      Imaps("Aliyun", {"aliyun.com"}, "imap.aliyun.com", "password",
            "switch IMAP on in the mail settings", "阿里邮箱：请在设置中开启 IMAP 服务",
            {".aliyun.com"}),
  };
  return presets;
}

const ProviderPreset* ProviderPresets::ForAddress(const std::string& address, bool look_up) {
  // The last @ is the one that counts, as a quoted local part may contain another. Without any,
  // the result is null and no lookup is made, whatever `look_up` says.
  const size_t at = address.rfind('@');
  if (at == std::string::npos) return nullptr;
  const std::string domain = Lower(address.substr(at + 1));
  for (const ProviderPreset& preset : All()) {
    for (const char* known : preset.domains)
      if (domain == known) return &preset;
  }
  // This is the one step that uses the network, and it blocks until the resolver answers or gives
  // up. Callers that cannot wait pass false and get null for a domain outside the table.
  return look_up ? ForMailExchangers(LookUpMailExchangers(domain)) : nullptr;
}

const ProviderPreset* ProviderPresets::ForMailExchangers(const std::vector<std::string>& mx_hosts) {
  // Hosts form the outer loop, so the first host that fits any preset decides, even if a later
  // host fits a preset nearer the top of the table.
  for (const std::string& host : mx_hosts) {
    std::string name = Lower(host);
    // A fully qualified DNS name may end in a dot. "mx1.qq.com." would miss the suffix ".qq.com"
    // if it were left on.
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (const ProviderPreset& preset : All()) {
      for (const char* suffix : preset.mail_exchangers)
        if (EndsWith(name, suffix)) return &preset;
    }
  }
  return nullptr;
}

// Every failure ends in an empty or shorter list and is not reported, so to the caller a failed
// query looks like a domain without mail exchangers. The hosts keep the order of the answer; their
// preference values are not read.
std::vector<std::string> ProviderPresets::LookUpMailExchangers(const std::string& domain) {
  std::vector<std::string> hosts;
  unsigned char answer[4096];
  // A resolver state of its own keeps the shorter timeouts below out of the process-wide one and
  // lets threads look up at the same time. Once res_ninit has succeeded, each path must reach
  // res_nclose.
  struct __res_state state {};
  if (res_ninit(&state) != 0) return hosts;
  // Two seconds per try and a single try keep an unreachable name server from holding the caller
  // for long; the system's defaults usually wait longer.
  state.retrans = 2;
  state.retry = 1;
  // Returns -1 on failure, hence the test for a positive length before parsing. The name is asked
  // for as it stands, without the search domains of the system's configuration.
  const int length = res_nquery(&state, domain.c_str(), ns_c_in, ns_t_mx, answer, sizeof answer);
  ns_msg message;
  if (length > 0 && ns_initparse(answer, length, &message) == 0) {
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
      ns_rr record;
      char name[NS_MAXDNAME];
      // An answer may hold other types too, such as a CNAME that led to the MX records. MX data is
      // a two-byte preference followed by a name of at least one byte, so anything under 3 bytes
      // cannot hold a host.
      if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_mx ||
          ns_rr_rdlen(record) < 3)
        continue;
      // The + 2 steps over the preference to the name. Names in DNS messages may be compressed
      // into pointers to earlier bytes, so dn_expand needs the bounds of the whole message and not
      // just this record.
      if (dn_expand(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(record) + 2, name,
                    sizeof name) >= 0)
        hosts.push_back(name);
    }
  }
  res_nclose(&state);
  return hosts;
}
