#pragma once
// The request records of the seven entity commands, each read from the one argument `request`.
// Keys a record does not list are ignored; an optional key that is absent or null is absent; a key
// given twice is refused. The entity name is carried as sent: trimming and checking it belong to
// the store work, so that its failure is reported inside the reply.

#include <optional>
#include <string>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::local_store {

// `native_local_entity_all` (only `entity` is used) and `native_local_entity_clear`.
struct EntityNameRequest {
  std::string entity;
  std::optional<std::string> source;  // who made the change, carried into the notice
  std::optional<bool> durable;        // true: on disk before the reply

  static Result<EntityNameRequest> read(const Json& v);
};

struct EntityQueryRequest {
  std::string entity;
  std::string field;  // "game_session_id", "session_id" or "id", checked by the store work
  std::string value;

  static Result<EntityQueryRequest> read(const Json& v);
};

struct EntityPutRequest {
  std::string entity;
  std::vector<Json> records;
  std::optional<std::string> source;
  std::optional<bool> durable;

  static Result<EntityPutRequest> read(const Json& v);
};

struct EntityPatchRequest {
  std::string entity;
  std::string id;
  Json patch;  // any value here; the store accepts only an object
  std::optional<std::string> source;
  std::optional<bool> durable;

  static Result<EntityPatchRequest> read(const Json& v);
};

struct EntityComparePatchRequest {
  std::string entity;
  Json where;  // any value here; the store accepts only an object
  Json patch;
  std::optional<std::string> source;
  std::optional<bool> durable;

  static Result<EntityComparePatchRequest> read(const Json& v);
};

struct EntityDeleteRequest {
  std::string entity;
  std::vector<std::string> ids;
  std::optional<std::string> source;
  std::optional<bool> durable;

  static Result<EntityDeleteRequest> read(const Json& v);
};

}  // namespace corvanta::local_store
