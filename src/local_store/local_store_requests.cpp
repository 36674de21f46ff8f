/*
 * Turns the JSON argument of each entity command into a typed request record. Each read opens a
 * RecordReader with the record's name and its keys, then fetches required and optional members one
 * by one. TRY returns at the first failure, so a caller gets either a complete record or an error,
 * never a half-filled one. Rules about content, such as which query fields are allowed, are left
 * to the store work that runs afterwards.
 */
#include "local_store/local_store_requests.hpp"

#include "platform/json.hpp"

namespace corvanta::local_store {

// Serves both the read of all records and the clear. A failure on source or durable therefore
// rejects a read too, although read_all uses only the entity.
Result<EntityNameRequest> EntityNameRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "EntityNameRequest", {"entity", "source", "durable"}));
  EntityNameRequest out;
  out.entity = TRY(r.required<std::string>("entity"));
  out.source = TRY(r.optional<std::string>("source"));
  out.durable = TRY(r.optional<bool>("durable"));
  return out;
}

// A field such as "name" passes here; read_query refuses it later, and that error travels inside
// the envelope.
Result<EntityQueryRequest> EntityQueryRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "EntityQueryRequest", {"entity", "field", "value"}));
  EntityQueryRequest out;
  out.entity = TRY(r.required<std::string>("entity"));
  out.field = TRY(r.required<std::string>("field"));
  out.value = TRY(r.required<std::string>("value"));
  return out;
}

Result<EntityPutRequest> EntityPutRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "EntityPutRequest", {"entity", "records", "source", "durable"}));
  EntityPutRequest out;
  out.entity = TRY(r.required<std::string>("entity"));
  out.records = TRY(r.required<std::vector<Json>>("records"));
  out.source = TRY(r.optional<std::string>("source"));
  // Stays unset when not given; durable_asked later turns that into false.
  out.durable = TRY(r.optional<bool>("durable"));
  return out;
}

Result<EntityPatchRequest> EntityPatchRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "EntityPatchRequest", {"entity", "id", "patch", "source", "durable"}));
  EntityPatchRequest out;
  out.entity = TRY(r.required<std::string>("entity"));
  out.id = TRY(r.required<std::string>("id"));
  out.patch = TRY(r.required<Json>("patch"));
  out.source = TRY(r.optional<std::string>("source"));
  out.durable = TRY(r.optional<bool>("durable"));
  return out;
}

Result<EntityComparePatchRequest> EntityComparePatchRequest::read(const Json& v) {
  // The key list names the same keys as the fetches below; keep the two in step when adding a
  // member.
  auto r = TRY(json::RecordReader::open(v, "EntityComparePatchRequest",
                                        {"entity", "where", "patch", "source", "durable"}));
  EntityComparePatchRequest out;
  out.entity = TRY(r.required<std::string>("entity"));
  // Takes the place of the id in EntityPatchRequest: the target is described by a JSON value.
  out.where = TRY(r.required<Json>("where"));
  out.patch = TRY(r.required<Json>("patch"));
  out.source = TRY(r.optional<std::string>("source"));
  out.durable = TRY(r.optional<bool>("durable"));
  return out;
}

Result<EntityDeleteRequest> EntityDeleteRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "EntityDeleteRequest", {"entity", "ids", "source", "durable"}));
  EntityDeleteRequest out;
  out.entity = TRY(r.required<std::string>("entity"));
  // Neither duplicates nor unknown ids are looked for here; the list goes on to the Delete
  // mutation as read.
  out.ids = TRY(r.required<std::vector<std::string>>("ids"));
  out.source = TRY(r.optional<std::string>("source"));
  out.durable = TRY(r.optional<bool>("durable"));
  return out;
}

}  // namespace corvanta::local_store
