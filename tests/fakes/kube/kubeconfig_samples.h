// Kubeconfig texts for tests, laid out as kubectl writes them.
#pragma once

namespace fakes::kube {

// A cluster with an extension and proxy settings, a user with an exec credential plugin: entries that the
// codec does not model and must write back unchanged.
inline constexpr const char* kubeconfigWithPlugin = R"(apiVersion: v1
clusters:
- cluster:
    certificate-authority-data: QUJD
    extensions:
    - extension:
        last-update: Mon, 01 Jan 2024 00:00:00 UTC
        provider: example.com
        version: v1.2.3
      name: cluster_info
    proxy-url: socks5://localhost:1080
    server: https://10.0.0.1:6443
    tls-server-name: kubernetes
  name: prod
contexts:
- context:
    cluster: prod
    namespace: team
    user: sso
  name: prod
current-context: prod
kind: Config
preferences: {}
users:
- name: sso
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      args:
      - get-token
      - --cluster-id=prod
      command: aws-iam-authenticator
      env:
      - name: AWS_PROFILE
        value: "0123"
      interactiveMode: IfAvailable
      provideClusterInfo: false
)";

} // namespace fakes::kube
