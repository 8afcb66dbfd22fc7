/*
 * Sends a batch of datagrams over one short-lived UDP socket per source text. Each group is bound
 * to its source where that parses, and the adapter holding that address is attached to each of the
 * group's messages. Failures are remembered while the loops go on, and the last one is returned if
 * no datagram was sent whole.
 */
#include "platform/power/udp_broadcast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/files/unique_fd.h"

namespace varnel::platform {
namespace {

std::string failureText(const std::string& step, int code) {
  // Code 0 marks a failure that has no errno, such as a host that does not parse.
  return step + " 실패 (오류 " + std::to_string(code) + ")";
}

std::optional<in_addr> parseAddress(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// The index of the adapter that holds `address`, or 0 (let routing choose).
unsigned adapterHolding(in_addr address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  // Frees the list on each way out of the loop, including the early return.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* held = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // if_nametoindex gives 0 if the adapter has vanished since the listing, which callers read as
    // no adapter found.
    if (held->sin_addr.s_addr == address.s_addr) return ::if_nametoindex(entry->ifa_name);
  }
  return 0;
}

}  // namespace

std::optional<std::string> UDPBroadcast::send(std::span<const WakeDatagram> datagrams) {
  if (datagrams.empty()) return std::string("보낼 곳이 없어요");
  std::map<std::string, std::vector<const WakeDatagram*>> groups;
  // The groups hold pointers into the caller's span, so that memory must stay in place until send
  // returns. Within a group the given order is kept.
  for (const auto& datagram : datagrams) groups[datagram.source.value_or("")].push_back(&datagram);

  bool anySent = false;
  std::optional<std::string> lastFailure;
  for (const auto& [source, members] : groups) {
    base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
      lastFailure = failureText("socket", errno);
      continue;
    }
    int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      lastFailure = failureText("SO_BROADCAST", errno);
      continue;
    }
    // A source that does not parse is not reported as a failure: the group is sent unbound, with
    // adapter 0.
    auto sourceAddress = parseAddress(source);
    unsigned adapter = 0;
    if (sourceAddress) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = *sourceAddress;
      // A bind failure leaves the choice of address to the system.
      (void)::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
      // Looked up whether or not the bind worked, so the adapter can still be named after a failed
      // bind.
      adapter = adapterHolding(*sourceAddress);
    }
    for (const WakeDatagram* datagram : members) {
      auto host = parseAddress(datagram->host);
      if (!host) {
        lastFailure = failureText("주소(" + datagram->host + ")", 0);
        continue;
      }
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_addr = *host;
      target.sin_port = htons(datagram->port);
      // iovec takes a non-const pointer, though sendmsg only reads through it.
      iovec part{const_cast<std::uint8_t*>(datagram->payload.data()), datagram->payload.size()};
      msghdr message{};
      message.msg_name = &target;
      message.msg_namelen = sizeof target;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      // CMSG_SPACE counts the header and padding as well as the in_pktinfo, and the alignment lets
      // the buffer be accessed as a cmsghdr.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
      // A nonzero adapter implies that sourceAddress parsed, so dereferencing it below is valid.
      // With 0 no control data is attached and routing picks the adapter.
      if (adapter != 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(adapter);
        info.ipi_spec_dst = *sourceAddress;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
      }
      ssize_t sent = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL);
      // A short count is a failure too, reported with code 0 because errno is set only when
      // sendmsg returns -1.
      if (sent != static_cast<ssize_t>(datagram->payload.size())) {
        lastFailure = failureText(
            "sendto(" + datagram->host + ":" + std::to_string(datagram->port) + ")",
            sent < 0 ? errno : 0);
        continue;
      }
      anySent = true;
    }
  }
  // One whole datagram is enough to drop the failures of the others.
  if (anySent) return std::nullopt;
  return lastFailure;
}

}  // namespace varnel::platform
