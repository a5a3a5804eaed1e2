#pragma once
// The keeper of a place's folder: it notices changes, commits them and keeps the
// folder in step.
#include <functional>
#include <memory>
#include <string>

namespace torvane {

struct Keeper;

// The id's keeper, made and started on first use, or null when the id names no
// folder; runs change on it (under its lock) and pokes it without waiting.
std::shared_ptr<Keeper> attend(const std::string& id, const std::function<void(Keeper&)>& change = nullptr);
// When the id has a keeper: commits what is uncommitted at once, holding the place's gate.
void settle(const std::string& id);

}  // namespace torvane
