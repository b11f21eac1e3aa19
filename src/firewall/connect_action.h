#pragma once

#include <string>

namespace zolt {

class ActionContext;
class MainWindow;

// "Connect & Replace IP": puts this machine's public address on the selected instance's
// 443/tcp allow-list.
void replace_ip_public_ports(MainWindow& window);

// The work of Connect & Replace IP once the address is known, on the actions' thread: ip in place
// of this machine's old address on key's allow-list, the outcome or the failure said through
// context. True when it succeeded.
bool connect_with_address(MainWindow& window, ActionContext& context, const std::string& key,
                          const std::string& ip);

}  // namespace zolt
