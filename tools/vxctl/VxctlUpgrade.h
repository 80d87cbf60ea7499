// vxctl: the commands that change the node (upgrade, confirm, rollback) and the look at a package
// before one (inspect), each following the node's attempt to its end.
#pragma once

#include "VxctlNode.h"
#include "VxctlOptions.h"
#include "VxctlOutput.h"

namespace Vxctl
{

// Each returns the exit status (ExitCode) or throws ClientError.
int Upgrade(const Options& options, const Node& node, const Output& out);
int Confirm(const Options& options, const Node& node, const Output& out);
int Rollback(const Options& options, const Node& node, const Output& out);
// node: null without a URL.
int Inspect(const Options& options, const Node* node, const Output& out);

} // namespace Vxctl
