// The signed job records of the check-in answer's lists, as the server sends them, and the lists
// themselves: each list is decoded once, into the records of the kinds it may carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

// A script to run on the device. Decoding matches only the type: the device id, the time window,
// the hash and the signature are carried as received, and whoever runs the job has to check them.
struct ScriptCommand {
  // Not a JSON member. decodeJob compares it with the decoded `type`, so it must equal the text
  // the server sends, and it must differ between kinds that share a list.
  static constexpr std::string_view kindType = "agent.script.command";
  std::string type;
  std::int64_t schema_version = 0;
  std::string command_id;
  std::string run_id;
  std::string run_target_id;
  std::string device_id;
  std::string language;
  std::string code;  // standard base64 of the script
  std::string content_sha256;
  std::string run_as;
  std::int64_t timeout_seconds = 0;
  bool may_reboot = false;
  // The map keeps the inputs sorted by name with one value for each, so the order in which the
  // server listed them is lost.
  std::map<std::string, std::string> inputs;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
// The pointer only selects the overload for this record type and is never dereferenced. The tuple
// pairs JSON keys with members, so a new member needs an entry here as well as in the struct.
constexpr auto jsonFields(const ScriptCommand*) {
  using json::field;
  using C = ScriptCommand;
  return std::tuple{field("type", &C::type),
                    field("schema_version", &C::schema_version),
                    field("command_id", &C::command_id),
                    field("run_id", &C::run_id),
                    field("run_target_id", &C::run_target_id),
                    field("device_id", &C::device_id),
                    field("language", &C::language),
                    field("code", &C::code),
                    field("content_sha256", &C::content_sha256),
                    field("run_as", &C::run_as),
                    field("timeout_seconds", &C::timeout_seconds),
                    field("may_reboot", &C::may_reboot),
                    field("inputs", &C::inputs),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// One record serves all three actions, so which of the package members matter depends on `action`;
// decodeJob does not check that they fit together.
struct AppsCommand {
  static constexpr std::string_view kindType = "agent.apps.command";
  std::string type;
  std::string command_id;
  std::string target_id;
  std::string device_id;
  std::string action;  // "install", "upgrade" or "remove"
  std::string package_id;
  std::string version;
  std::string product_code;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
// The members marked omitEmpty are left out of the written JSON when they are empty.
constexpr auto jsonFields(const AppsCommand*) {
  using json::field, json::omitEmpty;
  using C = AppsCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("target_id", &C::target_id),
                    field("device_id", &C::device_id),
                    field("action", &C::action),
                    field("package_id", &C::package_id, omitEmpty),
                    field("version", &C::version, omitEmpty),
                    field("product_code", &C::product_code, omitEmpty),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// `snmp` is the only setting of the job itself; the other members identify the job and the device,
// bound its time and sign it.
struct DiscoverCommand {
  static constexpr std::string_view kindType = "agent.discover.command";
  std::string type;
  std::string command_id;
  std::string job_id;
  std::string device_id;
  bool snmp = false;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const DiscoverCommand*) {
  using json::field;
  using C = DiscoverCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("job_id", &C::job_id),
                    field("device_id", &C::device_id),
                    field("snmp", &C::snmp),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// Names the file by id, hash and size instead of carrying its contents. Each argument is an
// element of its own, so one with blanks in it stays a single argument.
struct FileCommand {
  static constexpr std::string_view kindType = "agent.file.run";
  std::string type;
  std::string command_id;
  std::string run_id;
  std::string device_id;
  std::string file_id;
  std::string sha256;
  std::int64_t size = 0;  // bytes
  std::string name;
  std::vector<std::string> args;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const FileCommand*) {
  using json::field;
  using C = FileCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("run_id", &C::run_id),
                    field("device_id", &C::device_id),
                    field("file_id", &C::file_id),
                    field("sha256", &C::sha256),
                    field("size", &C::size),
                    field("name", &C::name),
                    field("args", &C::args),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// Travels in the same list as UpdatesCommand and has nearly the same members, so `type` is what
// tells the two apart.
struct PatchCommand {
  static constexpr std::string_view kindType = "agent.patch.command";
  std::string type;
  std::string command_id;
  std::string target_id;
  std::string device_id;
  // Plain data of the job, not the discriminator: decodeJob looks at `type` only.
  std::string kind;
  std::vector<std::string> items;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const PatchCommand*) {
  using json::field;
  using C = PatchCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("target_id", &C::target_id),
                    field("device_id", &C::device_id),
                    field("kind", &C::kind),
                    field("items", &C::items),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// Differs from the command records: it is identified by `prompt_id`, has no `command_id` and no
// start time, and keeps the restart deadline apart from the expiry of the prompt. Code shared
// between the kinds cannot count on those members.
struct RestartPrompt {
  static constexpr std::string_view kindType = "agent.restart.prompt";
  std::string type;
  std::string prompt_id;
  std::string device_id;
  std::string reason;
  std::string deadline_utc;
  std::int64_t defers_max = 0;
  // Being outside the signature, it can differ between two deliveries of the same signed prompt.
  std::int64_t defers_used = 0;  // not signed: the server counts postponements
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const RestartPrompt*) {
  using json::field;
  using C = RestartPrompt;
  return std::tuple{field("type", &C::type),
                    field("prompt_id", &C::prompt_id),
                    field("device_id", &C::device_id),
                    field("reason", &C::reason),
                    field("deadline_utc", &C::deadline_utc),
                    field("defers_max", &C::defers_max),
                    field("defers_used", &C::defers_used),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// One command can name several updates. In the answer's `updates` list this kind is tried before
// PatchCommand.
struct UpdatesCommand {
  static constexpr std::string_view kindType = "agent.updates.command";
  std::string type;
  std::string command_id;
  std::string target_id;
  std::string device_id;
  std::vector<std::string> update_ids;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const UpdatesCommand*) {
  using json::field;
  using C = UpdatesCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("target_id", &C::target_id),
                    field("device_id", &C::device_id),
                    field("update_ids", &C::update_ids),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// How many items of each list one answer may carry. The rest are not decoded (the server offers
// them again at a later check-in), so that one answer cannot make thousands of tasks or posts.
inline constexpr std::size_t jobListCap = 100;

// One job list of the answer, decoded into the records of kinds Cmd...: an item that does not
// decode as one of them, or carries another `type`, is skipped. Only the first jobListCap items are
// read; `offered` tells how many there were.
template <class... Cmd>
struct JobItems {
  // One vector for each kind, in the order of the template arguments. The kinds must be distinct,
  // since std::get by type does not compile otherwise. Order is kept within a kind but not between
  // kinds: U1, P1, U2 becomes {U1, U2} and {P1}.
  std::tuple<std::vector<Cmd>...> lists;
  // Counts the items as sent, including skipped ones and those past the cap, so it can exceed the
  // number of records held.
  std::size_t offered = 0;

  // Picks the vector by record type; a type that is not among Cmd... fails to compile.
  template <class C>
  std::vector<C>& of() {
    return std::get<std::vector<C>>(lists);
  }
  template <class C>
  const std::vector<C>& of() const {
    return std::get<std::vector<C>>(lists);
  }
  // True when no kind has a record, which does not mean that the server sent nothing: five items
  // that were all skipped give true with `offered` at 5.
  bool empty() const { return (std::get<std::vector<Cmd>>(lists).empty() && ...); }
};

// Decodes `in` as the command of kind C; false when it does not decode or carries another type.
template <class C>
bool decodeJob(json::Value in, C& out) {
  // Decoding goes into a local record, so a failure halfway leaves `out` as it was.
  C c;
  // The type is compared last because it is known only after decoding.
  if (in.isNull() || json::decodeValue(in, c) || c.type != C::kindType) return false;
  out = std::move(c);
  return true;
}

// Written as one list, the kinds one after the other.
template <class... Cmd>
void jsonWrite(json::Writer& w, const JobItems<Cmd...>& items) {
  w.beginArray();
  (([&] {
     // The comma fold runs the kinds from left to right, so a list read as U1, P1, U2 is written
     // as U1, U2, P1. Skipped items and `offered` are not written. The `template` keyword is
     // needed because the type of `items` depends on Cmd.
     for (const Cmd& c : items.template of<Cmd>()) json::write(w, c);
   }()),
   ...);
  w.endArray();
}

template <class... Cmd>
Error jsonRead(json::Value in, JobItems<Cmd...>& out, const std::string& path) {
  // A null list is no error and leaves `out` untouched, including its `offered`.
  if (in.isNull()) return {};
  // A value that is not a list fails the read, unlike a bad item inside a list, which is only
  // skipped.
  if (in.kind() != json::Kind::array) return json::detail::typeError(path, "a list", in.kind());
  JobItems<Cmd...> items;
  items.offered = in.size();
  // The cap counts positions, not decoded records: if the first 100 of 150 items are unreadable,
  // no record is kept and `offered` is 150.
  for (std::size_t i = 0; i < in.size() && i < jobListCap; ++i) {
    // The || fold below stops at the first success. In the `updates` list a patch item fails as
    // UpdatesCommand and is then taken as PatchCommand; an item that no kind takes is dropped
    // without an error.
    json::Value item = in.element(i);
    // The first kind that takes the item has it.
    (void)(([&] {
      // Each attempt starts with a fresh record, so nothing carries over from an earlier kind or
      // item.
      Cmd c;
      if (!decodeJob(item, c)) return false;
      items.template of<Cmd>().push_back(std::move(c));
      return true;
    }()) || ...);
  }
  // Replaces what `out` held instead of adding to it, so reading a second answer into the same
  // object does not repeat old jobs.
  out = std::move(items);
  return {};
}

}  // namespace vlm
