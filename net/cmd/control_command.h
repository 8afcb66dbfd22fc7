#pragma once
// `varnel-net control serve|invite`: the control PC's commands.
//
//   varnel-net control serve --dir=/srv/varnel --url=auto --json --parent-stdin
//   varnel-net control invite --dir=/srv/varnel --json      # {"code":…,"expiresAt":…}
//
// Thread safety: runs on the calling thread (serve blocks until stopped).

#include <string>
#include <vector>

#include "net/cmd/net_main.h"

namespace varnel::net {

// `arguments` are those after "control".
int runControl(const std::vector<std::string>& arguments, const NetIO& io);

}  // namespace varnel::net
