#pragma once
// The review bundle of one push, read from vorn.db: the repository and the push, one revision
// per pushed commit with its review context, and the agent sessions linked to those revisions
// with their recorded model requests and responses.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/artifact.h"
#include "vcs/push_services.h"

namespace vorn::reviewbundle {

using Context = std::stop_token;
using Bundle = cloud::Bundle;

inline constexpr int64_t SchemaVersion = 2;
// The largest request or response body kept, and the budget of all kept bodies of one bundle.
inline constexpr size_t maxCapturedBodyBytes = 262144;
inline constexpr size_t maxSessionsPayloadBytes = 33554432;

// Reads the caller's database handle, else opens one and closes it on every way out. Nothing is
// written. Any failing query fails the whole bundle; not finding the repository or a revision
// is no error.
Result<Bundle> BuildPush(Context ctx, const vcs::PushResult& push, storage::DB* db = nullptr);

// Drops every body over maxCapturedBodyBytes or over what is left of the budget, walking the
// sessions, their requests, and each request's body before its responses' bodies.
void capSessionPayloads(std::vector<cloud::SessionPayload>& sessions);

// Header text with the values of credential headers masked, in a JSON object of headers or in
// "Name: value" lines.
std::string maskCredentialHeaders(std::string_view headers);
// Recorded model traffic leaves the machine in the bundle: the credential headers masked, then
// every other secret of the text redacted.
std::string redactHeaders(std::string_view headers);

}  // namespace vorn::reviewbundle
