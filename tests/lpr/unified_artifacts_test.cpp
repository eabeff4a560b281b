/*
 * Checks that cached contacts and episodes survive a trip through Parquet files, and that lookup,
 * label parsing and reading of foreign files follow fixed rules. The writer tests build a sample
 * payload, write it below the "lpr" directory and then inspect it through the readers, the raw
 * columns or the file bytes. They also cover reruns, removal of old output and a write that fails
 * halfway. The reader tests skip the writer and craft small files by hand, to separate what drops
 * a row, what blanks a value and what rejects the file. The last test settles which of two places
 * wins when an artifact exists in both.
 */
#include <gtest/gtest.h>

#include "lpr/lpr_artifact_files.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_step.h"
#include "lpr/lpr_unified_artifacts.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

using namespace artifact_testing;
using columnar::DataType;
using columnar::TimeUnit;

// A file that cannot be read counts as 0, the same as an empty one, so only a non-zero result
// proves that rows were there.
std::size_t read_lpr3_raw_contacts_count(const std::filesystem::path& dir) {
  const auto rows = read_lpr3_raw_contacts(dir);
  return rows ? rows->size() : 0;
}

TEST(UnifiedArtifacts, WritesBothFilesAndReadsThemBackUnchanged) {
  const auto dir = fresh_dir("unified");
  const auto payload = sample_payload();
  auto written = write_lpr_cache_artifacts(dir, &payload);
  ASSERT_TRUE(written) << written.error().to_string();
  // The comparison is order-sensitive: the unified files come first, and the failure test below
  // relies on contacts being written before episodes.
  EXPECT_EQ(written->files, (std::vector<std::string>{"lpr_unified_contacts.parquet", "lpr_unified_episodes.parquet",
                                                      "lpr2_admission_index.parquet", "lpr2_diagnoses.parquet",
                                                      "lpr3_diagnoses.parquet", "lpr3_raw_contacts.parquet"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "lpr" / "lpr_unified_contacts.parquet"));

  const auto contacts = read_unified_contacts(dir);
  ASSERT_TRUE(contacts);
  // Whole records are compared, so a field lost or altered on the way through the file fails here.
  EXPECT_EQ(*contacts, payload.contacts);
  const auto episodes = read_unified_episodes(dir);
  ASSERT_TRUE(episodes);
  EXPECT_EQ(*episodes, payload.episodes);
}

// Reads the raw columns instead of using the unified readers, because a writer and reader that
// shared the same mistake would still agree in a round trip.
TEST(UnifiedArtifacts, StoredValuesFollowTheFileFormat) {
  const auto dir = fresh_dir("unified_values");
  const auto payload = sample_payload();
  ASSERT_TRUE(write_lpr_cache_artifacts(dir, &payload));

  const auto contacts = columnar::read_parquet_table(dir / "lpr" / "lpr_unified_contacts.parquet");
  ASSERT_TRUE(contacts);
  const auto& schema = *contacts->schema();
  const std::vector<std::string> names{"person_id",       "contact_id",    "episode_id",  "source",
                                       "start_timestamp", "end_timestamp", "patient_type"};
  ASSERT_EQ(schema.num_fields(), names.size());
  // Position matters as well as name, since the checks below address fields by index: 0 is
  // person_id, 2 is episode_id and 4 is start_timestamp.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(schema.field(i).name, names[i]);
  EXPECT_FALSE(schema.field(0).nullable);
  EXPECT_TRUE(schema.field(2).nullable);
  EXPECT_EQ(schema.field(4).type, DataType::timestamp(TimeUnit::Milli));
  const auto* source = contacts->column_by_name("source");
  // This file stores the register labels, while the sources_json column of the episodes file
  // stores type names such as "Admissions". parse_contact_source accepts both.
  EXPECT_EQ(source->string_value(0), "LPR_ADM");
  EXPECT_EQ(source->string_value(1), "LPR_BES");
  EXPECT_EQ(source->string_value(2), "LPR3_CONTACTS");
  const auto* episode = contacts->column_by_name("episode_id");
  // An absent id is stored as null and an empty one as an empty string, so the two stay distinct
  // after reading.
  EXPECT_TRUE(episode->is_null(0));
  EXPECT_FALSE(episode->is_null(1));
  EXPECT_EQ(episode->string_value(1), "");
  // The value counts milliseconds since 1970, so the seconds are multiplied by 1000: 1551694272
  // becomes 1551694272000.
  EXPECT_EQ(contacts->column_by_name("start_timestamp")->value<std::int64_t>(2), 1551694272000);
  EXPECT_TRUE(contacts->column_by_name("end_timestamp")->is_null(2));
  EXPECT_EQ(contacts->column_by_name("patient_type")->string_value(2), "acute_outpatient");

  const auto episodes = columnar::read_parquet_table(dir / "lpr" / "lpr_unified_episodes.parquet");
  ASSERT_TRUE(episodes);
  EXPECT_EQ(episodes->schema()->field(5).type, DataType::int64());
  EXPECT_EQ(episodes->column_by_name("sources_json")->string_value(0), R"(["Admissions","Visits"])");
  EXPECT_EQ(episodes->column_by_name("source_episode_ids_json")->string_value(0), "[]");
  // Quote, backslash and tab are escaped, while the slash and the two UTF-8 bytes of the non-ASCII
  // letter pass through as they are.
  EXPECT_EQ(episodes->column_by_name("source_episode_ids_json")->string_value(1), "[\"F\\\"1\\\\x\",\"/\xc3\xa6\\t\"]");
  // Times before 1970 are negative: one second before the epoch is -1000.
  EXPECT_EQ(episodes->column_by_name("start_timestamp")->value<std::int64_t>(1), -1000);
}

// An empty payload differs from a null one. It still writes the two unified files, so a reader
// gets a present but empty list rather than nothing.
TEST(UnifiedArtifacts, EmptyListsGiveFilesWithSchemaAndEmptyReads) {
  const auto dir = fresh_dir("unified_empty");
  LprCachePayload empty;
  auto written = write_lpr_cache_artifacts(dir, &empty);
  ASSERT_TRUE(written);
  // The diagnosis, admission index and raw contact files are not written when the payload holds
  // nothing for them.
  EXPECT_EQ(written->files, (std::vector<std::string>{"lpr_unified_contacts.parquet", "lpr_unified_episodes.parquet"}));
  const auto contacts = read_unified_contacts(dir);
  ASSERT_TRUE(contacts);
  EXPECT_TRUE(contacts->empty());
  const auto episodes = read_unified_episodes(dir);
  ASSERT_TRUE(episodes);
  EXPECT_TRUE(episodes->empty());
}

// A null payload means no cache is wanted, so output from an earlier run must go; otherwise later
// readers would pick up old data.
TEST(UnifiedArtifacts, NoCacheRemovesFilesOfAnEarlierRun) {
  const auto dir = fresh_dir("unified_stale");
  const auto payload = sample_payload();
  ASSERT_TRUE(write_lpr_cache_artifacts(dir, &payload));
  // Lookup falls back to a file directly in the directory, so a copy there would still be found if
  // only the "lpr" directory were cleared.
  std::filesystem::copy_file(dir / "lpr" / "lpr_unified_contacts.parquet", dir / "lpr_unified_contacts.parquet");
  auto written = write_lpr_cache_artifacts(dir, nullptr);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->files.empty());
  for (const auto* name :
       {"lpr_unified_contacts.parquet", "lpr_unified_episodes.parquet", "lpr2_admission_index.parquet",
        "lpr2_diagnoses.parquet", "lpr3_diagnoses.parquet", "lpr3_raw_contacts.parquet"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / "lpr" / name)) << name;
    EXPECT_FALSE(locate_artifact(dir, name)) << name;
  }
  // With the files gone the reader gives no result at all, unlike the empty list of an empty
  // payload.
  EXPECT_FALSE(read_unified_contacts(dir));
}

// The same payload must give the same bytes, so nothing that varies between runs, such as a time
// or a process number, may enter the file.
TEST(UnifiedArtifacts, RerunGivesByteIdenticalFilesDespiteLeftoversOfAKilledRun) {
  const auto dir = fresh_dir("unified_rerun");
  const auto payload = sample_payload();
  ASSERT_TRUE(write_lpr_cache_artifacts(dir, &payload));
  // The bytes are taken before the second write replaces the file.
  const auto first = file_bytes(dir / "lpr" / "lpr_unified_episodes.parquet");
  // What a killed write leaves behind: a partial temporary file of a
  // process that no longer runs.
  {
    std::ofstream junk(dir / "lpr" / ".lpr_unified_episodes.parquet.tmp-999999999-0-ab", std::ios::binary);
    junk << first.substr(0, first.size() / 2);
  }
  ASSERT_TRUE(write_lpr_cache_artifacts(dir, &payload));
  EXPECT_EQ(file_bytes(dir / "lpr" / "lpr_unified_episodes.parquet"), first);
  // The rerun also clears the leftover, although it never wrote under that name itself.
  EXPECT_FALSE(std::filesystem::exists(dir / "lpr" / ".lpr_unified_episodes.parquet.tmp-999999999-0-ab"));
  EXPECT_EQ(*read_unified_episodes(dir), payload.episodes);
}

// Files are put in place one after another with no rollback: those before the failing one are new,
// those after it are still from the earlier run.
TEST(UnifiedArtifacts, FailureStopsAtTheFailingFileWithTheIoError) {
  const auto dir = fresh_dir("unified_fail");
  const auto payload = sample_payload();
  ASSERT_TRUE(write_lpr_cache_artifacts(dir, &payload));
  // The episodes file cannot be put in place: a directory holds its name.
  std::filesystem::remove(dir / "lpr" / "lpr_unified_episodes.parquet");
  // The inner directory "x" keeps the blocking directory from being empty, so it cannot be
  // replaced or removed by a plain file operation.
  std::filesystem::create_directories(dir / "lpr" / "lpr_unified_episodes.parquet" / "x");
  auto changed = payload;
  // One contact fewer makes the new file recognisable: a size of 2 can only come from the second
  // write, as the first stored 3.
  changed.contacts.pop_back();
  auto written = write_lpr_cache_artifacts(dir, &changed);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().to_string().starts_with("failed to read config file: ")) << written.error().to_string();
  // The contacts file was completed before the failure; the episodes place is untouched.
  EXPECT_EQ(read_unified_contacts(dir)->size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "lpr" / "lpr_unified_episodes.parquet"));
  // Later files were not written: the earlier run's files are left as they were.
  EXPECT_EQ(read_lpr3_raw_contacts_count(dir), 1u);
}

// Each value has a few exact spellings, and only surrounding whitespace is forgiven. Case counts:
// "admissions" and "Admissions" are accepted, "ADMISSIONS" is not, and a hyphen does not stand in
// for an underscore.
TEST(LprLabels, ParseAcceptsLabelsAndTypeNamesAfterTrimming) {
  struct Case {
    std::string text;
    std::optional<LprContactSource> source;
  };
  for (const auto& c : std::vector<Case>{{"LPR_ADM", LprContactSource::Admissions},
                                         {"Admissions", LprContactSource::Admissions},
                                         {"admissions", LprContactSource::Admissions},
                                         {" LPR_BES\t", LprContactSource::Visits},
                                         {"visits", LprContactSource::Visits},
                                         {"LPR3_CONTACTS", LprContactSource::Contacts},
                                         {"contacts", LprContactSource::Contacts},
                                         {"ADMISSIONS", std::nullopt},
                                         {"LPR3", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(parse_contact_source(c.text), c.source) << c.text;
  }
  struct TypeCase {
    std::string text;
    std::optional<LprPatientType> type;
  };
  for (const auto& c : std::vector<TypeCase>{{"inpatient", LprPatientType::Inpatient},
                                             {"Inpatient", LprPatientType::Inpatient},
                                             {" emergency ", LprPatientType::Emergency},
                                             {"ElectiveOutpatient", LprPatientType::ElectiveOutpatient},
                                             {"acute_outpatient", LprPatientType::AcuteOutpatient},
                                             {"outpatient", LprPatientType::Outpatient},
                                             {"Unknown", LprPatientType::Unknown},
                                             {"INPATIENT", std::nullopt},
                                             {"elective-outpatient", std::nullopt}}) {
    EXPECT_EQ(parse_patient_type(c.text), c.type) << c.text;
  }
}

TEST(LprLabels, JsonListsAreCompactAndEscaped) {
  EXPECT_EQ(json_string_list({}), "[]");
  EXPECT_EQ(json_string_list({"Admissions", "Visits"}), R"(["Admissions","Visits"])");
  EXPECT_EQ(json_string_list({std::string_view("a\x01\x1f\b\f\n\r", 7)}), R"(["a\u0001\u001f\b\f\n\r"])");
  EXPECT_EQ(json_string_list({"\xc3\xa6/"}), "[\"\xc3\xa6/\"]");
  // Whitespace around brackets, commas and strings is accepted on reading, although the writer
  // emits none.
  EXPECT_EQ(parse_json_string_list(" [ \"a\" , \"b\" ] "), (std::vector<std::string>{"a", "b"}));
  // The whole text must be one list of strings. Trailing text, a number as element and an object
  // each make the parse fail instead of giving a partial list.
  EXPECT_FALSE(parse_json_string_list("[\"a\"] x"));
  EXPECT_FALSE(parse_json_string_list("[1]"));
  EXPECT_FALSE(parse_json_string_list("{}"));
}

// Files of other shapes than ours, read by the tolerant rules.
class UnifiedReaders : public ::testing::Test {
 protected:
  // The tests write their files straight to the paths below without the cache writer, so the "lpr"
  // directory has to exist first.
  void SetUp() override {
    dir_ = fresh_dir("unified_readers");
    std::filesystem::create_directories(dir_ / "lpr");
  }
  std::filesystem::path contacts_path() const { return dir_ / "lpr" / "lpr_unified_contacts.parquet"; }
  std::filesystem::path episodes_path() const { return dir_ / "lpr" / "lpr_unified_episodes.parquet"; }
  std::filesystem::path dir_;
};

// P2 has a null contact_id and is dropped without harming its neighbours, so index 1 is P3. The
// unknown column "extra" is ignored, and the missing episode_id and start_timestamp columns read
// as absent values.
TEST_F(UnifiedReaders, ContactRowsWithoutRequiredTextAreSkippedAndLabelsReadLeniently) {
  write_parquet(contacts_path(),
                {text_field("person_id"), text_field("contact_id", true, true), text_field("source"),
                 text_field("patient_type"), text_field("extra")},
                {texts({"P1", "P2", "P3"}), texts({"C1", std::nullopt, "C3"}, true),
                 texts({"Admissions", "LPR_ADM", "LPR3_CONTACTS"}), texts({"Inpatient", "inpatient", " emergency "}),
                 texts({"x", "y", "z"})});
  const auto contacts = read_unified_contacts(dir_);
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ((*contacts)[0].source, LprContactSource::Admissions);
  EXPECT_EQ((*contacts)[0].patient_type, LprPatientType::Inpatient);
  EXPECT_FALSE((*contacts)[0].episode_id);
  EXPECT_FALSE((*contacts)[0].start);
  EXPECT_EQ((*contacts)[1].contact_id, "C3");
  EXPECT_EQ((*contacts)[1].patient_type, LprPatientType::Emergency);
}

// A label that cannot be parsed rejects the whole file, unlike a null in a required text column,
// which costs only its row.
TEST_F(UnifiedReaders, UnknownLabelOrMissingRequiredColumnGivesNothing) {
  write_parquet(contacts_path(),
                {text_field("person_id"), text_field("contact_id"), text_field("source"), text_field("patient_type")},
                {texts({"P1"}), texts({"C1"}), texts({"LPR_ADM"}), texts({"INPATIENT"})});
  EXPECT_FALSE(read_unified_contacts(dir_));
  std::filesystem::remove(contacts_path());
  write_parquet(contacts_path(), {text_field("person_id"), text_field("contact_id"), text_field("patient_type")},
                {texts({"P1"}), texts({"C1"}), texts({"inpatient"})});
  EXPECT_FALSE(read_unified_contacts(dir_));
  std::filesystem::remove(contacts_path());
  // Column names are matched with exact case, so "Contact_ID" counts as a missing contact_id.
  write_parquet(contacts_path(),
                {text_field("person_id"), text_field("Contact_ID"), text_field("source"), text_field("patient_type")},
                {texts({"P1"}), texts({"C1"}), texts({"LPR_ADM"}), texts({"inpatient"})});
  EXPECT_FALSE(read_unified_contacts(dir_));
}

// An unsupported unit blanks the value but keeps the row and the file. The microsecond start is
// therefore absent, although it names the same second as the end.
TEST_F(UnifiedReaders, TimestampUnitsOtherThanMillisecondsAndSecondsReadAsAbsent) {
  write_parquet(contacts_path(),
                {text_field("person_id"),
                 text_field("contact_id"),
                 text_field("source"),
                 text_field("patient_type"),
                 {"start_timestamp", DataType::timestamp(TimeUnit::Micro), true, {}},
                 {"end_timestamp", DataType::timestamp(TimeUnit::Second), true, {}}},
                {texts({"P1"}), texts({"C1"}), texts({"LPR_ADM"}), texts({"inpatient"}),
                 stamps(TimeUnit::Micro, {1551694272123456}), stamps(TimeUnit::Second, {1551694272})});
  const auto contacts = read_unified_contacts(dir_);
  ASSERT_TRUE(contacts);
  EXPECT_FALSE((*contacts)[0].start);
  EXPECT_EQ((*contacts)[0].end, at(2019, 3, 4, 10, 11, 12));
}

// -500 ms has to become second -1, which is 23:59:59 on the last day of 1969; cutting toward zero
// would give midnight instead. For positive values both ways agree: 1551694272123 loses its 123.
// The time zone on the first column does not shift the result.
TEST_F(UnifiedReaders, MillisecondValuesDropTheirFractionTowardMinusInfinity) {
  write_parquet(contacts_path(),
                {text_field("person_id"),
                 text_field("contact_id"),
                 text_field("source"),
                 text_field("patient_type"),
                 {"start_timestamp", DataType::timestamp(TimeUnit::Milli, "UTC"), true, {}},
                 {"end_timestamp", DataType::timestamp(TimeUnit::Milli), true, {}}},
                {texts({"P1"}), texts({"C1"}), texts({"LPR_ADM"}), texts({"inpatient"}),
                 stamps(TimeUnit::Milli, {-500}, "UTC"), stamps(TimeUnit::Milli, {1551694272123})});
  const auto contacts = read_unified_contacts(dir_);
  ASSERT_TRUE(contacts);
  EXPECT_EQ((*contacts)[0].start, at(1969, 12, 31, 23, 59, 59));
  EXPECT_EQ((*contacts)[0].end, at(2019, 3, 4, 10, 11, 12));
}

TEST_F(UnifiedReaders, EpisodeCountMustBeANonNegativeInt64) {
  const std::vector<columnar::Field> base{text_field("person_id"), text_field("episode_id"),
                                          text_field("patient_type")};
  // Writes a two-row episodes file that differs only in its count column and person ids, then
  // reads it back. The fields are copied from base on each call, so an earlier count column does
  // not pile up.
  auto with_count = [&](columnar::Field count_field, columnar::ArrayPtr counts,
                        std::vector<std::optional<std::string>> persons) {
    std::filesystem::remove(episodes_path());
    auto fields = base;
    fields.push_back(std::move(count_field));
    write_parquet(episodes_path(), fields,
                  {texts(persons), texts({"E1", "E2"}), texts({"inpatient", "inpatient"}), counts});
    return read_unified_episodes(dir_);
  };
  // The type has to be int64 exactly: int32 is refused even though 1 and 2 would fit.
  EXPECT_FALSE(with_count({"contact_count", DataType::int32(), false, {}}, int32s({1, 2}), {"P1", "P2"}));
  // A single negative or null count in a row that is otherwise kept rejects the whole file.
  EXPECT_FALSE(with_count({"contact_count", DataType::int64(), false, {}}, int64s({1, -1}), {"P1", "P2"}));
  EXPECT_FALSE(with_count({"contact_count", DataType::int64(), true, {}}, int64s({1, std::nullopt}), {"P1", "P2"}));
  // The second row has no person and is skipped before its count matters, so the -1 does not
  // reject the file here.
  const auto skipped =
      with_count({"contact_count", DataType::int64(), false, {}}, int64s({1, -1}), {"P1", std::nullopt});
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].contact_count, 1u);
  // The sources_json column is missing altogether, which reads as an empty list and not as an
  // error.
  EXPECT_TRUE((*skipped)[0].sources.empty());
}

// These lists are optional detail, so a bad one is emptied while its row stays. One unknown label
// empties the whole list: "Admissions" is not kept beside "Nope". The two columns are judged
// apart, as P1 keeps "a" and "b".
TEST_F(UnifiedReaders, UnusableJsonListsReadAsEmptyLists) {
  write_parquet(
      episodes_path(),
      {text_field("person_id"),
       text_field("episode_id"),
       text_field("patient_type"),
       {"contact_count", DataType::int64(), false, {}},
       text_field("sources_json"),
       text_field("source_episode_ids_json")},
      {texts({"P1", "P2", "P3"}), texts({"E1", "E2", "E3"}), texts({"inpatient", "inpatient", "unknown"}),
       int64s({1, 2, 3}), texts({R"(["Admissions","Nope"])", "not json", R"([ "visits" , "LPR3_CONTACTS" ])"}),
       texts({R"([ "a" , "b" ])", std::nullopt, "[1]"})});
  const auto episodes = read_unified_episodes(dir_);
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), 3u);
  EXPECT_TRUE((*episodes)[0].sources.empty());
  EXPECT_EQ((*episodes)[0].source_episode_ids, (std::vector<registers::ShortText>{"a", "b"}));
  EXPECT_TRUE((*episodes)[1].sources.empty());
  EXPECT_TRUE((*episodes)[1].source_episode_ids.empty());
  // A list may mix type names and register labels, and its order is kept.
  EXPECT_EQ((*episodes)[2].sources,
            (std::vector<LprContactSource>{LprContactSource::Visits, LprContactSource::Contacts}));
  EXPECT_TRUE((*episodes)[2].source_episode_ids.empty());
}

TEST_F(UnifiedReaders, IncompleteOrForeignFilesGiveNothing) {
  const auto dir = fresh_dir("unified_broken");
  const auto payload = sample_payload();
  ASSERT_TRUE(write_lpr_cache_artifacts(dir, &payload));
  const auto bytes = file_bytes(dir / "lpr" / "lpr_unified_episodes.parquet");
  {
    std::ofstream cut(dir / "lpr" / "lpr_unified_episodes.parquet", std::ios::binary | std::ios::trunc);
    // A Parquet file ends with its footer length and a magic marker, so losing the last 20 bytes
    // leaves it unreadable, even though the row data before them is still intact.
    cut << bytes.substr(0, bytes.size() - 20);
  }
  EXPECT_FALSE(read_unified_episodes(dir));
  // A missing file gives the same empty result as a damaged one.
  EXPECT_FALSE(read_unified_contacts(fresh_dir("nothing_here")));
}

// Walks through three states: no file gives nothing, a file directly in the directory is found,
// and one under "lpr" takes over once both exist.
TEST(LocateArtifact, LayoutPathBeforeFlatPath) {
  const auto dir = fresh_dir("locate");
  EXPECT_FALSE(locate_artifact(dir, "lpr3_diagnoses.parquet"));
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // lookup. One byte is enough, because the lookup does not need valid Parquet content.
  std::ofstream(dir / "lpr3_diagnoses.parquet") << "x";
  EXPECT_EQ(locate_artifact(dir, "lpr3_diagnoses.parquet"), dir / "lpr3_diagnoses.parquet");
  std::filesystem::create_directories(dir / "lpr");
  std::ofstream(dir / "lpr" / "lpr3_diagnoses.parquet") << "x";
  EXPECT_EQ(locate_artifact(dir, "lpr3_diagnoses.parquet"), dir / "lpr" / "lpr3_diagnoses.parquet");
}

}  // namespace
}  // namespace korvane::lpr
