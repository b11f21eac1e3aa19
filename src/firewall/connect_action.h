#pragma once

namespace zolt {

// "Connect & Replace IP": puts this machine's public address on the selected instance's
// 443/tcp allow-list.
void replace_ip_public_ports();

}  // namespace zolt
