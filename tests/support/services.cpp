#include "support/services.h"

#include <fstream>

#include "app/settings.h"

namespace zolt::test {

Services::Services(bool tls, std::vector<std::string> dynamo_args) {
    data_ = std::make_unique<TempDir>();
    lightsail_ = std::make_unique<Peer>("lightsail_peer.py", std::vector<std::string>{}, tls);
    dynamo_args.insert(dynamo_args.begin(), {"--create-table", TABLE_NAME});
    dynamo_ = std::make_unique<Peer>("dynamo_peer.py", dynamo_args, tls);
    echo_ = std::make_unique<Peer>("echo_peer.py", std::vector<std::string>{}, true);
    auto set = [this](const char* name, const std::string& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    };
    set("AWS_ENDPOINT_URL_LIGHTSAIL", lightsail_->url());
    set("AWS_ENDPOINT_URL_DYNAMODB", dynamo_->url());
    set("ZOLT_PUBLIC_IP_URL", echo_->url() + "/");
    set("ZOLT_EXTRA_CA_FILE", echo_->ca_file());
    if (tls) {
        // Each peer has its own CA; the AWS client trusts one bundle file.
        ca_dir_ = std::make_unique<TempDir>();
        const std::string bundle = ca_dir_->path() + "/aws-ca.pem";
        std::ofstream out(bundle);
        for (const Peer* p : {lightsail_.get(), dynamo_.get()})
            out << std::ifstream(p->ca_file()).rdbuf();
        set("AWS_CA_BUNDLE", bundle);
    }
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SESSION_TOKEN", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL", nullptr));

    settings.aws_access_key_id = PEER_KEY_ID;
    settings.aws_secret_access_key = PEER_SECRET;
    settings.aws_region = PEER_REGION;
    settings.APP_FOLDER = data_->path();
    settings.INSTANCE_FILE = settings.APP_FOLDER / "instances.json";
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

std::optional<std::vector<std::string>> Services::allow_list(const std::string& name) {
    auto answer = lightsail_->control("GET", "/_control/instances/" + name);
    for (const auto& s : answer["portStates"])
        if (s["fromPort"] == 443 && s["toPort"] == 443 && s["protocol"] == "tcp")
            return s["cidrs"].get<std::vector<std::string>>();
    return std::nullopt;
}

std::vector<std::string> Services::lightsail_calls() {
    std::vector<std::string> ops;
    for (const auto& r : lightsail_->control("GET", "/_control/requests"))
        ops.push_back(r.value("operation", ""));
    return ops;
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
