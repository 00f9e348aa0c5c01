#include "project/gitpush.h"

#include <fmt/format.h>

#include "constants/constants.h"
#include "lib/text/quote.h"

namespace pelornctl::project {

using lib::errors::fail;
using lib::errors::Result;
using lib::kube::Object;

namespace {

constexpr std::string_view gitPushImage = "pelorn/base-git-image:0.6";
constexpr int servicePort = 80;

// Kubernetes names Services by DNS labels (RFC 1035): the name also becomes a host name in the cluster.
bool isDNSLabel(std::string_view s) {
    auto lowerAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (s.empty() || s.size() > 63 || !(s.front() >= 'a' && s.front() <= 'z') || !lowerAlnum(s.back())) {
        return false;
    }
    for (char c : s) {
        if (!lowerAlnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

Object labels(const std::string& name) {
    return {{"pelornService", "custom"}, {"app", name}};
}

Object metadata(const std::string& name) {
    return {{"name", name}, {"namespace", constants::DefaultNamespace}, {"labels", labels(name)}};
}

} // namespace

Result<EnvVar> parseEnvItem(std::string_view item) {
    auto colon = item.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return fail("invalid environment variable {}: expected NAME:VALUE", lib::text::quote(item));
    }
    return EnvVar{std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))};
}

Result<GitPushSpec> makeGitPushSpec(std::string_view name, const std::vector<std::string>& items,
                                    std::int32_t port) {
    if (!isDNSLabel(name)) {
        return fail("invalid service name {}: use at most 63 lower-case letters, digits and '-', "
                    "beginning with a letter and ending with a letter or digit",
                    lib::text::quote(name));
    }
    if (port < 1 || port > 65535) {
        return fail("invalid port {}: must be between 1 and 65535", port);
    }
    GitPushSpec spec{std::string(name), {}, port};
    for (const auto& item : items) {
        auto var = parseEnvItem(item);
        if (!var) {
            return std::unexpected(var.error());
        }
        spec.env.push_back(std::move(*var));
    }
    spec.env.push_back({"PORT", fmt::format("{}", port)});
    return spec;
}

Object buildService(const GitPushSpec& spec) {
    return {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", metadata(spec.name)},
            {"spec",
             {{"selector", {{"app", spec.name}}},
              {"ports", Object::array({{{"port", servicePort}, {"targetPort", spec.port}}})}}}};
}

Object buildDeploymentSpec(const GitPushSpec& spec) {
    Object env = Object::array();
    for (const auto& var : spec.env) {
        env.push_back({{"name", var.name}, {"value", var.value}});
    }
    Object container = {{"name", spec.name},
                        {"image", gitPushImage},
                        {"ports", Object::array({{{"containerPort", spec.port}}})},
                        {"env", std::move(env)}};
    return {{"apiVersion", "extensions/v1beta1"},
            {"kind", "Deployment"},
            {"metadata", metadata(spec.name)},
            {"spec",
             {{"selector", {{"matchLabels", {{"app", spec.name}}}}},
              {"template",
               {{"metadata", {{"labels", labels(spec.name)}}},
                {"spec", {{"containers", Object::array({std::move(container)})}}}}}}}};
}

} // namespace pelornctl::project
