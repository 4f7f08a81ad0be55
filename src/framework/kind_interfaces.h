// The kinds whose handlers this program never registers. Their operations are
// not offered here; the interfaces only let a service tell whether a
// registered handler belongs to its kind.
#pragma once

#include "src/framework/action.h"

namespace calvane::framework {

class ObjectStore : public virtual Handler {};
class VolumeSnapshotter : public virtual Handler {};
class DeleteItemAction : public virtual Handler {};
class BackupItemActionV2 : public virtual Handler {};
class RestoreItemActionV2 : public virtual Handler {};
class ItemBlockAction : public virtual Handler {};

}  // namespace calvane::framework
