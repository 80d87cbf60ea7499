// Host framework, router: the route table as an OpenAPI 3.1 description, with the answers the
// router gives beside the resources' own (refusals, limits, the operator checks).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <VxRouter/ResourceRouter.h>

namespace VxApi
{
namespace Internal
{

// What the description says of the server beyond its routes: the options it was bound with.
struct ServerFacts
{
    bool tokenRequired = false;
    size_t maxBodyBytes = RouterOptions().maxBodyBytes;
    size_t maxEventStreams = RouterOptions().maxEventStreams;
};

// The description (JSON text) of table, in the calling thread's catalogue language. Throws
// Vx::Exception when a route's model cannot be described.
std::string DescribeApi(const std::vector<RouteEntry>& table, const ApiInfo& info, const ServerFacts& facts);

} // namespace Internal
} // namespace VxApi
