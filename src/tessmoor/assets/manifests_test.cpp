// The add-on manifests built into the program, read back through the YAML bridge and checked against
// what the add-on manager, the dashboard and the local commands rely on.
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/matchers.h"
#include "lib/yaml/yaml.h"
#include "tessmoor/assets/addons.h"

namespace tessmoor::assets {
namespace {

using Json = nlohmann::ordered_json;

// What one YAML document must hold. Trailing fields may be left out of an initializer: the ingress
// ConfigMap gives only kind and name, and so expects the mode "Reconcile" and no further facts.
struct Object {
    std::string kind;
    std::string name;
    // The value of addonmanager.kubernetes.io/mode; empty when the object must not carry it.
    std::string mode = "Reconcile";
    // Facts as JSON pointers into the object.
    std::vector<std::pair<std::string, Json>> facts = {};
};

// One file of an add-on. Its objects are listed in the order of the documents in the file, because
// the test pairs them by index; ingress-rc.yaml, for one, holds two controllers.
struct FileCase {
    std::string targetName;
    std::vector<Object> objects;
};

// The expectations for one add-on, looked up by its name in the table that Addons() returns. That
// name is also the value expected in the add-on labels.
struct AddonCase {
    std::string addon;
    // Whether its objects carry kubernetes.io/tessmoor-addons with the add-on's name.
    bool labelled;
    // The service that carries kubernetes.io/tessmoor-addons-endpoint with the add-on's name.
    std::string endpoint;
    // In the same order as the add-on's Assets, since file i here is compared with asset i there.
    // Reordering the assets means reordering this list.
    std::vector<FileCase> files;
};

// The first container's image in an object with a pod template. A bare Pod has no template level,
// so the addon-manager case spells out its shorter path, and second and third containers are
// spelled out too.
const std::string Image = "/spec/template/spec/containers/0/image";

// The expected contents, written by hand rather than derived from the manifests, so a changed
// image or port must be changed here as well. In the pointers "~1" stands for a slash inside a
// key: "kubernetes.io~1tessmoor-addons" is the single key "kubernetes.io/tessmoor-addons", where a
// plain slash would start a new level. Value types count: port 80 must be a number, while the
// default-class annotation must be the string "true".
std::vector<AddonCase> cases() {
    // Several facts hold only together. A service's targetPort must be the port its container
    // listens on: 9090 for the dashboard, 5000 for the registry, 8080 for the default backend. In
    // kube-dns the second container forwards to port 10053, the first one's port. Heapster's sink
    // names the service monitoring-influxdb and its port 8086, and the ingress controller's
    // arguments name the default-http-backend service and the ConfigMap. The two fixed node ports,
    // 30000 and 30001, must stay different.
    return {
        {"addon-manager",
         true,
         "",
         {{"addon-manager.yaml",
           {{"Pod",
             "kube-addon-manager",
             "",
             {{"/spec/hostNetwork", true},
              {"/spec/containers/0/image", "gcr.io/google-containers/kube-addon-manager:v6.4-beta.1"},
              {"/spec/containers/0/resources/requests/cpu", "5m"},
              {"/spec/containers/0/resources/requests/memory", "50Mi"},
              {"/spec/containers/0/volumeMounts/0/mountPath", "/etc/kubernetes/"},
              {"/spec/containers/0/volumeMounts/0/readOnly", true},
              {"/spec/volumes/0/hostPath/path", "/etc/kubernetes/"}}}}}}},
        {"dashboard",
         true,
         "kubernetes-dashboard",
         {{"dashboard-rc.yaml",
           {{"ReplicationController",
             "kubernetes-dashboard",
             "Reconcile",
             {{"/spec/replicas", 1},
              {Image, "gcr.io/google_containers/kubernetes-dashboard-amd64:v1.6.1"},
              {"/spec/template/spec/containers/0/ports/0/containerPort", 9090},
              {"/spec/template/spec/containers/0/livenessProbe/httpGet/path", "/"},
              {"/spec/template/spec/containers/0/livenessProbe/httpGet/port", 9090},
              {"/spec/template/spec/containers/0/livenessProbe/initialDelaySeconds", 30},
              {"/spec/template/spec/containers/0/livenessProbe/timeoutSeconds", 30}}}}},
          {"dashboard-svc.yaml",
           {{"Service",
             "kubernetes-dashboard",
             "Reconcile",
             {{"/spec/type", "NodePort"},
              {"/spec/ports/0/port", 80},
              {"/spec/ports/0/targetPort", 9090},
              {"/spec/ports/0/nodePort", 30000},
              {"/spec/selector/app", "kubernetes-dashboard"}}}}}}},
        {"default-storageclass",
         false,
         "",
         {{"storageclass.yaml",
           {{"StorageClass",
             "standard",
             "Reconcile",
             {{"/apiVersion", "storage.k8s.io/v1"},
              {"/metadata/annotations/storageclass.beta.kubernetes.io~1is-default-class", "true"},
              {"/provisioner", std::string(HostPathProvisioner)}}}}}}},
        {"kube-dns",
         false,
         "",
         {{"kube-dns-controller.yaml",
           {{"Deployment",
             "kube-dns",
             "Reconcile",
             {{"/apiVersion", "extensions/v1beta1"},
              {"/spec/replicas", 1},
              {Image, "gcr.io/google_containers/k8s-dns-kube-dns-amd64:1.14.2"},
              {"/spec/template/spec/containers/0/args/0", "--domain=cluster.local."},
              {"/spec/template/spec/containers/0/ports/0/containerPort", 10053},
              {"/spec/template/spec/containers/1/image",
               "gcr.io/google_containers/k8s-dns-dnsmasq-nanny-amd64:1.14.2"},
              {"/spec/template/spec/containers/1/args/6", "--cache-size=1000"},
              {"/spec/template/spec/containers/1/args/8", "--server=/cluster.local/127.0.0.1#10053"},
              {"/spec/template/spec/containers/1/args/9", "--server=/in-addr.arpa/127.0.0.1#10053"},
              {"/spec/template/spec/containers/1/args/10", "--server=/ip6.arpa/127.0.0.1#10053"},
              {"/spec/template/spec/containers/1/ports/0/containerPort", 53},
              {"/spec/template/spec/containers/2/image",
               "gcr.io/google_containers/k8s-dns-sidecar-amd64:1.14.2"},
              {"/spec/template/spec/containers/2/ports/0/containerPort", 10054},
              {"/spec/template/spec/volumes/0/configMap/name", "kube-dns"},
              {"/spec/template/spec/volumes/0/configMap/optional", true}}}}},
          {"kube-dns-cm.yaml", {{"ConfigMap", "kube-dns", "EnsureExists"}}},
          {"kube-dns-svc.yaml",
           {{"Service",
             "kube-dns",
             "Reconcile",
             {{"/spec/clusterIP", "10.0.0.10"},
              {"/spec/ports/0/port", 53},
              {"/spec/ports/0/protocol", "UDP"},
              {"/spec/ports/1/port", 53},
              {"/spec/ports/1/protocol", "TCP"}}}}}}},
        {"heapster",
         true,
         "monitoring-grafana",
         {{"influxGrafana-rc.yaml",
           {{"ReplicationController",
             "influxdb-grafana",
             "Reconcile",
             {{"/spec/template/spec/volumes/0/emptyDir", Json::object()},
              {"/spec/template/spec/volumes/1/emptyDir", Json::object()}}}}},
          {"grafana-svc.yaml",
           {{"Service",
             "monitoring-grafana",
             "Reconcile",
             {{"/spec/type", "NodePort"}, {"/spec/ports/0/port", 80}, {"/spec/ports/0/targetPort", 3000}}}}},
          {"influxdb-svc.yaml",
           {{"Service",
             "monitoring-influxdb",
             "Reconcile",
             {{"/spec/ports/0/port", 8083}, {"/spec/ports/1/port", 8086}}}}},
          {"heapster-rc.yaml",
           {{"ReplicationController",
             "heapster",
             "Reconcile",
             {{Image, "gcr.io/google_containers/heapster-amd64:v1.3.0"},
              {"/spec/template/spec/containers/0/command/2",
               "--sink=influxdb:http://monitoring-influxdb:8086"},
              {"/spec/template/spec/containers/0/command/3", "--metric_resolution=60s"}}}}},
          {"heapster-svc.yaml",
           {{"Service",
             "heapster",
             "Reconcile",
             {{"/spec/type", "NodePort"},
              {"/spec/ports/0/port", 80},
              {"/spec/ports/0/targetPort", 8082}}}}}}},
        {"ingress",
         false,
         "",
         {{"ingress-configmap.yaml", {{"ConfigMap", "nginx-load-balancer-conf"}}},
          {"ingress-rc.yaml",
           {{"ReplicationController",
             "default-http-backend",
             "Reconcile",
             {{"/spec/template/spec/containers/0/ports/0/containerPort", 8080},
              {"/spec/template/spec/containers/0/livenessProbe/httpGet/path", "/healthz"}}},
            {"ReplicationController",
             "nginx-ingress-controller",
             "Reconcile",
             {{Image, "gcr.io/google_containers/nginx-ingress-controller:0.9.0-beta.8"},
              {"/spec/template/spec/containers/0/ports/0/hostPort", 80},
              {"/spec/template/spec/containers/0/ports/1/hostPort", 443},
              {"/spec/template/spec/containers/0/ports/2/hostPort", 18080},
              {"/spec/template/spec/containers/0/livenessProbe/httpGet/port", 10254},
              {"/spec/template/spec/containers/0/args/1",
               "--default-backend-service=$(POD_NAMESPACE)/default-http-backend"},
              {"/spec/template/spec/containers/0/args/2",
               "--configmap=$(POD_NAMESPACE)/nginx-load-balancer-conf"}}}}},
          {"ingress-svc.yaml",
           {{"Service",
             "default-http-backend",
             "Reconcile",
             {{"/spec/type", "NodePort"},
              {"/spec/ports/0/port", 80},
              {"/spec/ports/0/targetPort", 8080},
              {"/spec/ports/0/nodePort", 30001}}}}}}},
        {"registry",
         true,
         "",
         {{"registry-rc.yaml",
           {{"ReplicationController",
             "registry",
             "Reconcile",
             {{Image, "registry.hub.docker.com/library/registry:2.6.1"},
              {"/spec/selector/kubernetes.io~1tessmoor-addons", "registry"},
              {"/spec/template/spec/containers/0/ports/0/containerPort", 5000}}}}},
          {"registry-svc.yaml",
           {{"Service",
             "registry",
             "Reconcile",
             {{"/spec/type", "ClusterIP"},
              {"/spec/ports/0/port", 80},
              {"/spec/ports/0/targetPort", 5000},
              {"/spec/selector/kubernetes.io~1tessmoor-addons", "registry"}}}}}}},
        {"registry-creds",
         true,
         "",
         {{"registry-creds-rc.yaml",
           {{"ReplicationController",
             "registry-creds",
             "Reconcile",
             {{Image, "upmcenterprises/registry-creds:1.7"},
              {"/spec/template/spec/containers/0/imagePullPolicy", "Always"},
              {"/spec/template/spec/containers/0/env/0/valueFrom/secretKeyRef/name", "registry-creds-ecr"},
              {"/spec/template/spec/containers/0/env/4/valueFrom/secretKeyRef/name", "registry-creds-dpr"},
              {"/spec/template/spec/volumes/0/secret/secretName", "registry-creds-gcr"}}}}}}},
    };
}

// Every document of a stream of YAML documents.
std::vector<Json> documents(const std::string& text) {
    // Splits the text by hand and parses each piece on its own. Only a line that is exactly "---"
    // separates; with a trailing space or a comment it would become part of the document.
    std::vector<Json> out;
    std::istringstream in(text);
    std::string doc;
    // Ends the current document. One that parses to null, such as the empty piece before a leading
    // "---", is dropped and so does not shift the indexes the test compares by.
    auto flush = [&] {
        auto parsed = lib::yaml::parse(doc);
        // A piece that does not parse is recorded as a failure and skipped, and the remaining
        // documents are still read.
        EXPECT_THAT(parsed, fakes::IsOk());
        if (parsed && !parsed->is_null()) {
            out.push_back(*parsed);
        }
        // Cleared after a failed parse too, so that the next document starts empty.
        doc.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line == "---") {
            flush();
        } else {
            // getline() strips the line end, which YAML needs to tell one entry from the next.
            doc += line + "\n";
        }
    }
    // The last document has no separator after it.
    flush();
    return out;
}

// An absent label and one with an empty value both read as "", which is how the test expresses
// that a label must not be there. The object must have metadata, because operator[] on a const
// object does not allow for a missing key. A label whose value is not a string makes value()
// throw.
std::string labelOf(const Json& object, const std::string& key) {
    const auto& labels = object["metadata"].value("labels", Json::object());
    return labels.value(key, "");
}

// Walks the expectations, not the add-on table, so an add-on without an entry in cases() is not
// looked at. The ASSERT checks guard the indexing and dereferencing after them and end the whole
// test, later add-ons included; the EXPECT checks let it go on and report several mismatches in
// one run.
TEST(Manifests, EachAddonsFilesHoldWhatTheClusterReliesOn) {
    // Kept in a local so that the references taken into it below stay valid.
    auto addons = Addons();
    for (const auto& c : cases()) {
        auto& addon = addons.at(c.addon);
        // Equal counts make index i valid on both sides; an added or removed file stops here.
        ASSERT_EQ(addon.Assets.size(), c.files.size()) << c.addon;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const auto& want = c.files[i];
            auto& asset = addon.Assets[i];
            // Puts the asset's name into each failure message from this pass of the loop.
            SCOPED_TRACE(asset.GetAssetName());
            EXPECT_EQ(asset.GetTargetName(), want.targetName);
            auto text = Asset(asset.GetAssetName());
            ASSERT_THAT(text, fakes::IsOk());
            auto objects = documents(*text);
            // Catches an object added to a file without an expectation, and keeps index j within
            // both lists.
            ASSERT_EQ(objects.size(), want.objects.size());
            for (std::size_t j = 0; j < objects.size(); ++j) {
                const auto& o = objects[j];
                const auto& w = want.objects[j];
                EXPECT_EQ(o.value("kind", ""), w.kind);
                EXPECT_EQ(o["metadata"].value("name", ""), w.name);
                // Expected of all objects, even the StorageClass, which Kubernetes itself does not
                // keep in a namespace.
                EXPECT_EQ(o["metadata"].value("namespace", ""), "kube-system") << w.name;
                // The kube-addon-manager Pod expects "" and so must have no mode label, while the
                // kube-dns ConfigMap expects "EnsureExists" instead of the default.
                EXPECT_EQ(labelOf(o, "addonmanager.kubernetes.io/mode"), w.mode) << w.name;
                // For an add-on not marked as labelled, such as kube-dns, the label must be
                // missing, not merely different.
                EXPECT_EQ(labelOf(o, "kubernetes.io/tessmoor-addons"), c.labelled ? c.addon : "") << w.name;
                // The kind is compared as well as the name because the dashboard's controller and
                // service are both called kubernetes-dashboard, and only the service may carry the
                // label. In heapster, three services are checked and just monitoring-grafana has
                // it. An add-on with an empty endpoint expects it nowhere.
                EXPECT_EQ(labelOf(o, "kubernetes.io/tessmoor-addons-endpoint"),
                          w.kind == "Service" && w.name == c.endpoint ? c.addon : "")
                    << w.name;
                for (const auto& [pointer, value] : w.facts) {
                    // The constructor throws on text that is not a valid pointer, for example one
                    // without its leading slash.
                    Json::json_pointer p(pointer);
                    // Tested before at(), which would throw on a missing path without saying which
                    // object and pointer were meant.
                    ASSERT_TRUE(o.contains(p)) << w.name << " " << pointer;
                    // The comparison covers the whole value: an emptyDir must be an empty object,
                    // and null would not do.
                    EXPECT_EQ(o.at(p), value) << w.name << " " << pointer;
                }
            }
        }
    }
}

} // namespace
} // namespace tessmoor::assets
