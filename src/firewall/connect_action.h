#pragma once

namespace zolt {

class MainWindow;

// "Connect & Replace IP": puts this machine's public address on the selected instance's
// 443/tcp allow-list.
void replace_ip_public_ports(MainWindow& window);

}  // namespace zolt
