#include "support/services.h"

#include "app/settings.h"

namespace zolt::test {

Settings& settings() {
    static Settings shared;
    return shared;
}

Services::Services(bool tls, std::vector<std::string> dynamo_args,
                   std::vector<std::string> lightsail_args) {
    data_ = std::make_unique<TempDir>();
    tls_ = std::make_unique<TempDir>();
    // One throw-away CA for all three, as one trust bundle serves all real endpoints.
    const std::string tls_dir = tls_->path();
    lightsail_ = std::make_unique<Peer>("lightsail_peer.py", lightsail_args, tls, tls_dir);
    dynamo_args.insert(dynamo_args.begin(), {"--create-table", TABLE_NAME});
    dynamo_ = std::make_unique<Peer>("dynamo_peer.py", dynamo_args, tls, tls_dir);
    echo_ = std::make_unique<Peer>("echo_peer.py", std::vector<std::string>{}, true, tls_dir);
    auto set = [this](const char* name, const std::string& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    };
    set("AWS_ENDPOINT_URL_LIGHTSAIL", lightsail_->url());
    set("AWS_ENDPOINT_URL_DYNAMODB", dynamo_->url());
    set("ZOLT_PUBLIC_IP_URL", echo_->url() + "/");
    set("ZOLT_EXTRA_CA_FILE", echo_->ca_file());
    if (tls) set("AWS_CA_BUNDLE", echo_->ca_file());
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SESSION_TOKEN", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL", nullptr));

    settings().aws_access_key_id = PEER_KEY_ID;
    settings().aws_secret_access_key = PEER_SECRET;
    settings().aws_region = PEER_REGION;
    settings().APP_FOLDER = data_->path();
    settings().INSTANCE_FILE = settings().APP_FOLDER / "instances.json";
}

Services::~Services() = default;

void Services::set_instance(const std::string& name,
                            std::optional<std::vector<std::string>> cidrs) {
    nlohmann::json states = nlohmann::json::array(
        {{{"fromPort", 22}, {"toPort", 22}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}}});
    if (cidrs)
        states.push_back(
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", *cidrs}});
    lightsail_->control("POST", "/_control/instances", {{"name", name}, {"portStates", states}});
}

void Services::set_rule(const std::string& name, const nlohmann::json& rule) {
    nlohmann::json states = nlohmann::json::array(
        {{{"fromPort", 22}, {"toPort", 22}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}}});
    if (!rule.is_null()) {
        nlohmann::json entry = rule;
        entry.update({{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}});
        states.push_back(entry);
    }
    lightsail_->control("POST", "/_control/instances", {{"name", name}, {"portStates", states}});
}

nlohmann::json Services::rule(const std::string& name) {
    auto answer = lightsail_->control("GET", "/_control/instances/" + name);
    for (const auto& s : answer["portStates"])
        if (s["fromPort"] == 443 && s["toPort"] == 443 && s["protocol"] == "tcp") return s;
    return nullptr;
}

void Services::set_readings(const std::string& open, const std::string& close_v6) {
    lightsail_->control("POST", "/_control/readings", {{"open", open}, {"close_v6", close_v6}});
}

std::optional<std::vector<std::string>> Services::allow_list(const std::string& name) {
    nlohmann::json r = rule(name);
    if (r.is_null()) return std::nullopt;
    return r["cidrs"].get<std::vector<std::string>>();
}

std::vector<std::string> Services::lightsail_calls() {
    std::vector<std::string> ops;
    for (const auto& r : lightsail_->control("GET", "/_control/requests"))
        ops.push_back(r.value("operation", ""));
    return ops;
}

void Services::put_items(const std::vector<nlohmann::json>& items) {
    dynamo_->control("POST", "/_control/items", {{"table", TABLE_NAME}, {"items", items}});
}

std::vector<nlohmann::json> Services::items() {
    auto answer = dynamo_->control("GET", std::string("/_control/items?table=") + TABLE_NAME);
    return answer.get<std::vector<nlohmann::json>>();
}

void Services::reset() {
    for (Peer* p : {lightsail_.get(), dynamo_.get(), echo_.get()})
        p->control("POST", "/_control/reset", nlohmann::json::object());
}

}  // namespace zolt::test
