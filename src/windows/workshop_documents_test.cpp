/*
 * Runs the document table through its public calls and compares the results whole, headers and
 * error texts included. The tests that stage documents each build their own table, so nothing
 * staged in one is visible in another. The usual path is to stage a text, take the returned id,
 * and pass it to serving, owner check or release. The process-wide table is touched only to show
 * that it is a single object.
 */
#include "windows/workshop_documents.hpp"

#include <gtest/gtest.h>

#include "platform/uuid.hpp"

namespace corvanta::workshop_output {
namespace {

// Written out in full instead of reusing the policy constant, so an edit to that constant fails
// here. Vectors compare in order, so the order of the headers is fixed too.
const std::vector<std::pair<std::string, std::string>> kHeaders = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
     "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
     "img-src data: blob:; media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'"}};

TEST(WorkshopDocuments, EachStagingGetsItsOwnIdAndIsServedUnderThePolicy) {
  Boards boards;
  const std::string html = "<!doctype html><p>Board \xc3\xa9</p><script>go()</script>";
  const std::string a = *boards.stage(html, "main");
  const std::string b = *boards.stage(html, "main");
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    // Parsing the id and printing it again must give the same text, which shows that it is already
    // in the canonical form. Its 36 characters are 32 hex digits and 4 hyphens.
    EXPECT_EQ(uuid::parse(id)->str(), id);
    EXPECT_EQ(uuid::parse(id)->version(), 4);
    const DocumentResponse r = boards.serve("/" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, kHeaders);
    EXPECT_EQ(r.body, html);
  }
  // An empty text is still a staged document: the 200 status is what tells it from a missing one,
  // whose body is empty as well.
  const std::string empty = *boards.stage("", "main");
  const DocumentResponse r = boards.serve("/" + empty);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// The id is the path without its leading slashes; the query is ignored, anything else around the
// id is no match.
TEST(WorkshopDocuments, OnlyTheBareIdAfterTheSlashesMatches) {
  Boards boards;
  const std::string id = *boards.stage("<p>x</p>", "main");
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The lookup is an exact, case-sensitive match on what remains of the path. A trailing slash
  // stays part of the id and so misses, and "/?" followed by the id misses because the cut at the
  // query leaves only "/".
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/" + id, 200},          {"///" + id, 200},     {id, 200},           {"/" + id + "?v=2&x", 200},
      {"/" + id + "/", 404},    {"/" + id + "/a", 404}, {"/a/" + id, 404},   {"/" + id + "x", 404},
      {"/" + upper, 404},       {"/", 404},             {"", 404},           {"/?" + id, 404},
      {"/" + id.substr(1), 404},
  };
  for (const auto& c : cases) {
    const DocumentResponse r = boards.serve(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers, kHeaders) << c.path;
    EXPECT_EQ(r.body, c.status == 200 ? "<p>x</p>" : "") << c.path;
  }
}

TEST(WorkshopDocuments, OnlyTheOwnerOpensAndReleasesAndReleaseEndsServing) {
  Boards boards;
  const std::string id = *boards.stage("<p>board</p>", "viewer-main");
  EXPECT_EQ(boards.check_owner(id, "main"), fail(std::string(kNotOwner)));
  // This label is the owner's with one character added, so a comparison by prefix would wrongly
  // accept it.
  EXPECT_EQ(boards.check_owner(id, "viewer-main2"), fail(std::string(kNotOwner)));
  EXPECT_EQ(boards.release(id, "main"), false);
  // The refused release must leave the document in place.
  EXPECT_EQ(boards.serve("/" + id).status, 200);

  EXPECT_TRUE(boards.check_owner(id, "viewer-main"));
  EXPECT_EQ(boards.release(id, "viewer-main"), true);
  EXPECT_EQ(boards.serve("/" + id).status, 404);
  EXPECT_EQ(boards.serve("/" + id).body, "");
  // Once the document is released, its former owner is answered like any stranger, and a second
  // release gives false, not an error.
  EXPECT_EQ(boards.check_owner(id, "viewer-main"), fail(std::string(kNotOwner)));
  EXPECT_EQ(boards.release(id, "viewer-main"), false);
  EXPECT_EQ(boards.check_owner("", "viewer-main"), fail(std::string(kNotOwner)));
}

TEST(WorkshopDocuments, AnUnusableTableRefusesCommandsAndServesNothing) {
  Boards boards;
  const std::string id = *boards.stage("<p>board</p>", "main");
  // The table is poisoned only after a document is in it, so the 404 below comes from the failed
  // lock and not from an unknown id.
  boards.poison();
  const auto unavailable = fail(std::string(kUnavailable));
  EXPECT_EQ(boards.stage("<p>more</p>", "main"), Result<std::string>(unavailable));
  EXPECT_EQ(boards.check_owner(id, "main"), Status(unavailable));
  EXPECT_EQ(boards.release(id, "main"), Result<bool>(unavailable));
  const DocumentResponse r = boards.serve("/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, kHeaders);
  EXPECT_EQ(r.body, "");
}

TEST(WorkshopDocuments, OutputWindowNamesTheDocument) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(output_label(id), "workshop-output-0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(output_init_script(id),
            "if(window===window.top)window.__workshopChannel='0f8fad5b-d9cb-469f-a165-70867728950e';");
  // Equal addresses show that each call returns the same table.
  EXPECT_EQ(&boards(), &boards());
}

}  // namespace
}  // namespace corvanta::workshop_output
