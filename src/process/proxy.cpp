#include "process/proxy.h"

#include "process/module.h"

namespace brimfetch::process {
namespace {

// The user information of `proxy` as [begin, end) of the text before "@",
// or npos when there is none. The scheme is optional: tools take
// "host:port" as well as "http://host:port".
std::pair<size_t, size_t> userInfo(std::string_view proxy) {
  size_t begin = 0;
  if (size_t scheme = proxy.find("://"); scheme != std::string_view::npos) begin = scheme + 3;
  size_t end = proxy.find_first_of("/?#", begin);
  std::string_view authority = proxy.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  return {begin, begin + at};
}

// The variables that programs and their libraries read a proxy from: wget
// and curl read the lower-case ones, Python's libraries either.
constexpr std::string_view kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY",
                                                "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};

}  // namespace

bool ProxyHasCredentials(std::string_view proxy) { return userInfo(proxy).first != std::string_view::npos; }

std::string RedactProxy(std::string_view proxy) {
  auto [begin, end] = userInfo(proxy);
  if (begin == std::string_view::npos) return std::string(proxy);
  std::string_view info = proxy.substr(begin, end - begin);
  const size_t colon = info.find(':');
  const size_t secretFrom = colon == std::string_view::npos ? begin : begin + colon + 1;
  std::string shown(proxy.substr(0, secretFrom));
  shown += "***";
  shown += proxy.substr(end);
  return shown;
}

ToolProxy ProxyFor(const Task& task) {
  ToolProxy out;
  if (task.Proxy.empty()) return out;
  const ToolTraits& traits = TraitsFor(task.Tool);
  const bool secret = ProxyHasCredentials(task.Proxy);
  if (secret) {
    for (std::string_view name : kProxyVariables) out.env.emplace_back(std::string(name), task.Proxy);
  }
  switch (traits.proxy) {
    case ProxyForm::kWgetSettings:
      // wget's own "--proxy" is an on/off switch, not an address.
      out.args = {"-e", "use_proxy=on"};
      if (!secret) {
        for (const char* setting : {"http_proxy=", "https_proxy="}) {
          out.args.emplace_back("-e");
          out.args.push_back(setting + task.Proxy);
        }
      }
      break;
    case ProxyForm::kProxyFlag:
      if (!secret) out.args = {"--proxy", task.Proxy};
      break;
  }
  return out;
}

}  // namespace brimfetch::process
