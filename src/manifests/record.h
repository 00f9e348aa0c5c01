// The built-in manifests are written in the layout of the Kubernetes client's object records, whose field
// names follow the API's protocol-buffer names: a volume's source sits under "volumeSource", a config map
// volume names its map under "localObjectReference". This module checks a manifest against the record of
// its kind and turns it into the API server's own JSON layout, ready to be created.
#pragma once

#include <string_view>

#include "lib/errors/error.h"
#include "lib/kube/object.h"

namespace pelornctl::manifests {

enum class RecordKind { Secret, ConfigMap, Namespace, Pod, Deployment };

// Decodes TEXT (YAML) as a record of KIND. The top-level apiVersion and kind are not read: the result
// gets those of KIND (a deployment is apps/v1beta1). A field the record does not have, a value of the
// wrong type or secret data that is not Base64 is an error naming the field.
lib::errors::Result<lib::kube::Object> decodeRecord(std::string_view text, RecordKind kind);

} // namespace pelornctl::manifests
