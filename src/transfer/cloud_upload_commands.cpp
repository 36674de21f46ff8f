/*
 * Gathers the registration of the transfer registry, upload and source description commands, so
 * that one call adds them to the catalogue.
 */
#include "transfer/cloud_upload_commands.hpp"

#include "transfer/cloud_upload.hpp"
#include "transfer/cloud_upload_registry.hpp"
#include "transfer/source_digests.hpp"

namespace corvanta::cloud_upload {

void register_commands(command::Catalogue& catalogue) {
  register_transfer_registry_commands(catalogue);
  register_upload_commands(catalogue);
  register_describe_commands(catalogue);
}

}  // namespace corvanta::cloud_upload
