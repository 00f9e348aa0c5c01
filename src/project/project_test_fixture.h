// What the project tests share: a temporary home folder with the tool's settings folder, the API server
// double, and a ~/.kube/config whose context "double" reaches it.
#pragma once

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/kube/server.h"
#include "fakes/testdir.h"
#include "manifests/manifests.h"
#include "project/project_config.h"

namespace pelornctl::project::testing {

class ProjectTest : public ::testing::Test {
protected:
    ProjectTest() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::setenv("KUBECONFIG", (home / "not-used").c_str(), 1);
        std::filesystem::create_directories(home / ".pelorn" / "config");
        std::filesystem::create_directories(home / ".kube");
        std::ofstream(home / ".pelorn" / "config" / "config.json") << R"({"currentContext": "double"})";
        writeKubeconfig(server.kubeconfig("double", "admin-token"));
    }

    void writeKubeconfig(const std::string& text) { std::ofstream(home / ".kube" / "config") << text; }

    // A ProjectConfig whose SetContext succeeded.
    ProjectConfig connected() {
        ProjectConfig p;
        auto ok = p.SetContext();
        EXPECT_TRUE(ok) << ok.error().message();
        return p;
    }

    // The built-in project configuration map, created in the double, with one more key beside "project".
    void seedProjectConfiguration() {
        auto cm = manifests::FetchConfigMap(manifests::GetManifestPath() + "/project-conf.yaml");
        cm["data"]["other"] = "keep me";
        server.store().put("configmaps", "default", cm);
    }

    fakes::TestDir home;
    fakes::kube::KubeServer server;
};

} // namespace pelornctl::project::testing
