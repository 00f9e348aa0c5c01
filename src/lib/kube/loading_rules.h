// The default kubeconfig loading rules: the files listed in KUBECONFIG (":"-separated; ";" on Windows),
// merged, else the user's ~/.kube/config. In the merge the first file that names an entry wins it, and the
// first that sets current-context wins that; relative file names are taken from the folder of the file
// that held them. Listed files that do not exist are skipped, as kubectl does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig.h"

namespace lib::kube {

// The files the rules read, in order: KUBECONFIG's non-empty entries, else ~/.kube/config.
std::vector<std::filesystem::path> defaultKubeconfigFiles();

// Reads and merges FILES; a missing file counts as empty, any other failure names its file.
errors::Result<Kubeconfig> loadMerged(const std::vector<std::filesystem::path>& files);

// The settings of the merged configuration's current context.
errors::Result<RestConfig> defaultRestConfig();
// The client of the merged configuration's current context.
errors::Result<Client> defaultClient();

} // namespace lib::kube
