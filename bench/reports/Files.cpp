// Files.cpp - the texts of results.csv / results.json and sweep.csv / sweep.json, and the machine
// facts in them. Writing them is the runner's (common/Output.h).

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "PeerContainers.h"
#include "common/Machine.h"
#include "reports/Reports.h"

namespace {

using Json = nlohmann::ordered_json; // keeps the keys in the order written

// Prints with a fixed number of places and keeps trailing zeros, so Fixed(2.5, 3) is "2.500".
// snprintf never writes past the buffer; a text longer than 63 characters would be cut.
std::string Fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

/// A number rounded to `decimals` places (an integer for 0), or null when absent.
Json Number(bool present, double value, int decimals) {
    // nullptr becomes a JSON null, so the key stays in the file and a missing measurement can't be
    // taken for 0.
    if (!present)
        return nullptr;
    // The integer type matters: a double would be dumped as 12.0, a long long as 12.
    if (decimals == 0)
        return static_cast<long long>(std::llround(value));
    // Scales, rounds and scales back: 1.23456 with 3 places gives 1234.56, then 1235, then 1.235.
    // The result is still a double, so 2.5 is dumped as 2.5 and not padded as Fixed does.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Starts from an explicit array so that a row without runs gives [] instead of null. The single
// runs keep 3 places in a sweep too, where RowJson gives the medians 6.
Json Runs(const std::vector<double> &values) {
    Json list = Json::array();
    for (double value : values)
        list.push_back(Number(true, value, 3));
    return list;
}

// Each inner pair starts with a string, which makes the JSON library build an object from the
// braces, not an array of arrays.
Json Machine() {
    return {{"cpu_model", bench::CpuModel()},
            {"cores", bench::OnlineCores()},
            {"compiler", bench::CompilerId()},
            {"build_type", bench::BuildType()},
            {"build_flags", bench::BuildFlags()}};
}

// Explains the fields RowJson writes, using their key names, so a renamed or redefined field needs
// its text changed here as well. Only the timing text depends on `sweep`.
Json Notes(bool sweep) {
    std::string timing =
        "cpu_ms is the child's processor time (CLOCK_PROCESS_CPUTIME_ID), wall_ms steady_clock; ns_per_op is cpu "
        "time / items, wall_ns_per_op wall time / items; all medians over the runs. ratio_to_dictionary and "
        "wall_ratio_to_dictionary: per round, the container's cpu (wall) time divided by the dictionary's in the same "
        "round, then the median over the rounds. Each container runs in a child process of its own; the order of "
        "the containers rotates by one from round to round";
    if (sweep)
        timing += "; in the sweep cpu_ms and wall_ms are per round: a size's phases are repeated on fresh containers "
                  "(rounds) until they ran min_time_ms each on average, and the cost of the clock reads is taken off";
    return {{"timing", timing},
            {"keys", "the timed loops only read keys: before each loop the keys it needs are drawn into an array "
                     "(the random ones with the benchmark's rand()-based generator, the same sequence as before: "
                     "srand(seed), N keys to store, then N to search); the expected counts come from that sequence, "
                     "computed by the parent, never from a container"},
            {"memory", "bytes_per_pair: peak of the container's own live allocations during the phase (counting "
                       "allocator, or counting memory policy plus the dictionary's global-new bookkeeping objects) "
                       "divided by the pairs stored after it; live_bytes_per_pair: live bytes after the phase / pairs; "
                       "peak_rss_bytes: the child's VmHWM at the end of the phase (cumulative over the child); "
                       "child_peak_rss_bytes: the child's peak resident set over its whole run (ru_maxrss from "
                       "wait4, also for a child that failed); key_array_bytes: what the harness's key array held "
                       "during the phase (for string keys with their heap blocks), part of every child's resident "
                       "memory alike and not part of bytes_per_pair"}};
}

// Lists the containers marked as not available, with the note saying why; the list is [] when
// there are none.
Json Skipped() {
    Json skipped = Json::array();
    for (const ContainerInfo &info : kContainers)
        if (!info.available)
            skipped.push_back({{"container", info.name}, {"reason", info.missingNote}});
    return skipped;
}

// Maps each expectation's key to its count; if a key occurs twice, the later count wins. It must
// be an object even when empty, because SweepJson passes it to update(), which throws on anything
// else.
Json Reference(const std::vector<PhaseExpectation> &expectations) {
    Json reference = Json::object();
    for (const PhaseExpectation &expectation : expectations)
        reference[expectation.referenceKey] = expectation.count;
    return reference;
}

// Every key is written for every row, with null where the matching has-flag is unset, so readers
// find the same shape for failed rows too. The keys appear in the file in the order of these
// assignments.
Json RowJson(const Row &row, bool sweep) {
    Json entry;
    if (sweep)
        entry["workload"] = row.workload->name;
    entry["container"] = row.container;
    entry["phase"] = row.workload->phases[row.phase];
    entry["items"] = row.items;
    if (sweep)
        entry["rounds"] = Number(row.hasTimes, row.rounds, 0);
    // Sweep times are per round and can be tiny: 0.0004 ms would round to 0 with 3 places but
    // survives with 6.
    entry["cpu_ms"] = Number(row.hasTimes, row.cpuMs, sweep ? 6 : 3);
    entry["wall_ms"] = Number(row.hasTimes, row.wallMs, sweep ? 6 : 3);
    entry["ns_per_op"] = Number(row.hasTimes, row.nsPerOp, 2);
    entry["wall_ns_per_op"] = Number(row.hasTimes, row.wallNsPerOp, 2);
    entry["peak_rss_bytes"] = Number(row.hasTimes, row.peakRss, 0);
    // This has a flag of its own, since the peak of the whole child can be known even for a child
    // that failed and has no times.
    entry["child_peak_rss_bytes"] = Number(row.hasChildPeakRss, row.childPeakRss, 0);
    entry["key_array_bytes"] = Number(row.hasTimes, row.keyBytes, 0);
    entry["bytes_per_pair"] = Number(row.hasBytesPerPair, row.bytesPerPair, 2);
    // Shares the flag of bytes_per_pair. This value goes to the JSON only; CsvFields leaves it
    // out.
    entry["live_bytes_per_pair"] = Number(row.hasBytesPerPair, row.liveBytesPerPair, 2);
    entry["ratio_to_dictionary"] = Number(row.hasRatio, row.ratio, 3);
    entry["wall_ratio_to_dictionary"] = Number(row.hasRatio, row.wallRatio, 3);
    entry["cpu_ms_runs"] = Runs(row.cpuRuns);
    entry["wall_ms_runs"] = Runs(row.wallRuns);
    entry["status"] = row.status;
    return entry;
}

/// The fields of a row that both CSV files share, from cpu_ms to status.
std::string CsvFields(const Row &row, int timeDecimals) {
    // An absent value becomes an empty field, but its comma is still written, so the later columns
    // stay in place.
    const auto field = [](bool present, double value, int decimals) {
        return present ? Fixed(value, decimals) : std::string();
    };
    // The order here must match kCsvFields name by name; nothing checks it, and a swap would
    // silently put values under the wrong heading.
    return field(row.hasTimes, row.cpuMs, timeDecimals) + ',' + field(row.hasTimes, row.wallMs, timeDecimals) + ',' +
           field(row.hasTimes, row.nsPerOp, 2) + ',' + field(row.hasTimes, row.wallNsPerOp, 2) + ',' +
           field(row.hasTimes, row.peakRss, 0) + ',' + field(row.hasChildPeakRss, row.childPeakRss, 0) + ',' +
           field(row.hasTimes, row.keyBytes, 0) + ',' + field(row.hasBytesPerPair, row.bytesPerPair, 2) + ',' +
           field(row.hasRatio, row.ratio, 3) + ',' + field(row.hasRatio, row.wallRatio, 3) + ',' + row.status;
}

// The shared tail of both header lines. It already ends the line, whereas CsvFields does not, so
// the row loops add their own newline.
const char *const kCsvFields = "cpu_ms,wall_ms,ns_per_op,wall_ns_per_op,peak_rss_bytes,child_peak_rss_bytes,"
                               "key_array_bytes,bytes_per_pair,ratio_to_dictionary,wall_ratio_to_dictionary,status\n";

} // namespace

// The "int" workload gets no suffix; one named "abc" would get "-abc". The name is made a
// std::string first so that the comparison is by content.
std::string FileSuffix(const Workload &workload) {
    return std::string(workload.name) == "int" ? "" : "-" + std::string(workload.name);
}

std::string BuildDescription() { return bench::BuildType() + " " + bench::BuildFlags(); }

// Rows are written in the order given; without rows the text is the header alone.
std::string RaceCsv(const std::vector<Row> &rows) {
    std::string text = std::string("container,phase,items,") + kCsvFields;
    for (const Row &row : rows)
        text += row.container + ',' + row.workload->phases[row.phase] + ',' + std::to_string(row.items) + ',' +
                CsvFields(row, 3) + '\n';
    return text;
}

// Differs from RaceCsv by the leading workload column, the rounds column and times with 6 places.
// The columns before the shared fields must follow the header literal below.
std::string SweepCsv(const std::vector<Row> &rows) {
    std::string text = std::string("workload,container,phase,items,rounds,") + kCsvFields;
    for (const Row &row : rows)
        text += std::string(row.workload->name) + ',' + row.container + ',' + row.workload->phases[row.phase] + ',' +
                std::to_string(row.items) + ',' + (row.hasTimes ? Fixed(row.rounds, 0) : "") + ',' +
                CsvFields(row, 6) + '\n';
    return text;
}

// Describes one workload, so the expected counts sit in a single "reference" object and the rows
// carry no workload name.
std::string RaceJson(const Options &options, const Workload &workload,
                     const std::vector<PhaseExpectation> &expectations, const std::vector<Row> &rows) {
    Json json;
    json["program"] = "PeerBenchmark";
    json["workload"] = workload.name;
    json["items"] = options.items;
    json["seed"] = options.seed;
    json["repeat"] = options.repeat;
    json["timeout_seconds"] = options.timeoutSeconds;
    json["reference"] = Reference(expectations);
    json["machine"] = Machine();
    json["notes"] = Notes(false);
    json["skipped"] = Skipped();
    Json list = Json::array();
    for (const Row &row : rows)
        list.push_back(RowJson(row, false));
    json["rows"] = list;
    // Indents by 2 and leaves non-ASCII text unescaped. With the replace handler, invalid UTF-8,
    // say in a status text, becomes a replacement character; the default handler would throw and
    // lose the whole report.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

// `expectations` is indexed by workload, then by size, in the order of options.workloads and
// options.sizes. It needs an entry for every combination, as the indexing below is unchecked.
std::string SweepJson(const Options &options,
                      const std::vector<std::vector<std::vector<PhaseExpectation>>> &expectations,
                      const std::vector<Row> &rows) {
    Json json;
    json["program"] = "PeerBenchmark";
    json["mode"] = "sweep";
    Json workloads = Json::array();
    for (const Workload *workload : options.workloads)
        workloads.push_back(workload->name);
    json["workloads"] = workloads;
    json["sizes"] = options.sizes;
    json["seed"] = options.seed;
    json["repeat"] = options.repeat;
    json["min_time_ms"] = options.minTimeMs;
    json["timeout_seconds"] = options.timeoutSeconds;
    Json references = Json::array();
    // Gives one flat entry per combination, sizes varying fastest: 2 workloads and 3 sizes make 6
    // entries.
    for (size_t w = 0; w < options.workloads.size(); ++w) {
        for (size_t s = 0; s < options.sizes.size(); ++s) {
            Json reference;
            reference["workload"] = options.workloads[w]->name;
            reference["items"] = options.sizes[s];
            // Merges the counts in beside workload and items, so a reference key with one of those
            // two names would overwrite it.
            reference.update(Reference(expectations[w][s]));
            references.push_back(reference);
        }
    }
    json["references"] = references;
    json["machine"] = Machine();
    json["notes"] = Notes(true);
    json["skipped"] = Skipped();
    Json list = Json::array();
    for (const Row &row : rows)
        list.push_back(RowJson(row, true));
    json["rows"] = list;
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}
