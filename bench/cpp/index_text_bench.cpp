// The full-text index on a real corpus: tokenizing, building, writing under snapshots, and
// searching; the C++ half of the comparison with bm25s (bench/text_search.sh).
//
//   index_text_bench CORPUS QUERIES OUT_DIR [SCALE]
//
// CORPUS holds one document a line (UTF-8), QUERIES one query a line. Document i (0-based
// line number) gets memory id i. Writes to OUT_DIR:
//   corpus_tokens.txt   the terms of each document, in order, separated by spaces
//   query_tokens.txt    the distinct terms of each query, as the index looks them up
//   results.tsv         per query: its top 10 as "id:score" pairs, best first
//   figures.json        the timings below
// and prints a table. SCALE (default 1) also builds an index of SCALE copies of the corpus
// (new ids) with TextIndex::build, for the cost of a rebuild at open at larger sizes.
//
// Timings (each the median of several runs unless said otherwise):
//   tokenize     DocumentTerms for every document (one thread)
//   build        put() of every tokenized document into a new index (nothing shared)
//   rebuild      TextIndex::build from the texts (tokenizing on the data-parallel pool), as an
//                open rebuilds the index of its state
//   put+copy     put() of each document after taking a copy of the index, as a store that
//                publishes a snapshot after each write does (every write copies its paths;
//                one run)
//   erase+copy   the same for erasing a tenth of the documents
//   query        search(query, 10) of each query, three passes, per-query median; median and
//                99th percentile over the queries

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "index/text_index.hpp"
#include "index/tokenizer.hpp"

namespace {

using tessaradb::DocumentTerms;
using tessaradb::MemoryId;
using tessaradb::TextIndex;
using tessaradb::bench::median;
using tessaradb::bench::median_seconds;
using tessaradb::bench::now_seconds;

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

void write_terms(const std::string& path, const std::vector<std::string>& texts, bool distinct) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& text : texts) {
    std::vector<std::string> terms = tessaradb::tokenize(text);
    if (distinct) {
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    }
    for (std::size_t i = 0; i < terms.size(); ++i) out << (i ? " " : "") << terms[i];
    out << '\n';
  }
}

// CPU seconds the process has used (all threads): on a shared, busy machine a steadier figure
// than the wall clock.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CORPUS QUERIES OUT_DIR [SCALE]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> corpus = read_lines(argv[1]);
  const std::vector<std::string> queries = read_lines(argv[2]);
  const std::string out_dir = argv[3];
  const int scale = argc > 4 ? std::atoi(argv[4]) : 1;
  const std::size_t n = corpus.size();
  std::size_t corpus_bytes = 0;
  for (const auto& d : corpus) corpus_bytes += d.size();

  // The character table is built on first use; keep that out of the timings (and report it).
  const double table_start = now_seconds();
  (void)tessaradb::tokenize("É");
  const double table_seconds = now_seconds() - table_start;

  std::vector<DocumentTerms> terms(n);
  const double tokenize_s = median_seconds(3, [&] {
    for (std::size_t i = 0; i < n; ++i) terms[i] = DocumentTerms(corpus[i]);
  });
  std::size_t postings = 0, tokens = 0;
  for (const auto& t : terms) {
    postings += t.size();
    tokens += t.length();
  }

  // Built indexes are kept until the timings end, so no timing includes freeing one.
  std::vector<TextIndex> built;
  built.reserve(6);
  const double build_s = median_seconds(3, [&] {
    TextIndex fresh;
    for (std::size_t i = 0; i < n; ++i) fresh.put(MemoryId{i}, terms[i]);
    built.push_back(std::move(fresh));
  });
  const TextIndex index = built.front();

  std::vector<std::pair<MemoryId, std::string_view>> documents;
  for (std::size_t i = 0; i < n; ++i) documents.emplace_back(MemoryId{i}, corpus[i]);
  const double rebuild_cpu_start = cpu_seconds();
  const double rebuild_s =
      median_seconds(3, [&] { built.push_back(TextIndex::build(documents)); });
  const double rebuild_cpu_s = (cpu_seconds() - rebuild_cpu_start) / 3;

  // Writes that each copy their paths, as under a store publishing a snapshot per write.
  double put_copy_s = 0, erase_copy_s = 0;
  {
    TextIndex live;
    TextIndex snapshot;
    const double start = now_seconds();
    for (std::size_t i = 0; i < n; ++i) {
      snapshot = live;
      live.put(MemoryId{i}, terms[i]);
    }
    put_copy_s = now_seconds() - start;
    const double erase_start = now_seconds();
    std::size_t erased = 0;
    for (std::size_t i = 0; i < n; i += 10, ++erased) {
      snapshot = live;
      live.erase(MemoryId{i});
    }
    erase_copy_s = (now_seconds() - erase_start) / static_cast<double>(erased) * static_cast<double>(n);
  }

  // Queries: three passes, per-query median.
  std::vector<std::vector<double>> per_query(queries.size());
  std::vector<tessaradb::SearchHits> results(queries.size());
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const double start = now_seconds();
      results[q] = index.search(queries[q], 10);
      per_query[q].push_back(now_seconds() - start);
    }
  }
  std::vector<double> query_s;
  for (auto& samples : per_query) query_s.push_back(median(samples));
  double query_total = 0;
  for (double s : query_s) query_total += s;

  // Larger indexes from copies of the corpus, rebuilt as an open would.
  double scaled_build_s = 0, scaled_build_cpu_s = 0;
  if (scale > 1) {
    std::vector<std::pair<MemoryId, std::string_view>> copies;
    for (int copy = 0; copy < scale; ++copy) {
      for (std::size_t i = 0; i < n; ++i) copies.emplace_back(MemoryId{copy * n + i}, corpus[i]);
    }
    const double start = now_seconds(), cpu_start = cpu_seconds();
    const TextIndex big = TextIndex::build(copies);
    scaled_build_s = now_seconds() - start;
    scaled_build_cpu_s = cpu_seconds() - cpu_start;
    if (big.document_count() != index.document_count() * static_cast<std::size_t>(scale)) {
      std::fprintf(stderr, "scaled build holds %zu documents\n", big.document_count());
      return 1;
    }
  }

  write_terms(out_dir + "/corpus_tokens.txt", corpus, false);
  write_terms(out_dir + "/query_tokens.txt", queries, true);
  {
    std::ofstream out(out_dir + "/results.tsv");
    out.precision(9);
    for (const auto& hits : results) {
      for (std::size_t i = 0; i < hits.size(); ++i) {
        out << (i ? "\t" : "") << hits[i].first.value << ':' << hits[i].second;
      }
      out << '\n';
    }
  }

  const double per100k = 100000.0 / static_cast<double>(n);
  std::ostringstream json;
  json.precision(6);
  json << "{\"documents\": " << n << ", \"corpus_bytes\": " << corpus_bytes
       << ", \"tokens\": " << tokens << ", \"postings\": " << postings
       << ", \"terms\": " << index.term_count() << ", \"queries\": " << queries.size()
       << ", \"char_table_s\": " << table_seconds << ", \"tokenize_s\": " << tokenize_s
       << ", \"build_s\": " << build_s << ", \"rebuild_s\": " << rebuild_s
       << ", \"rebuild_cpu_s\": " << rebuild_cpu_s
       << ", \"put_copy_s\": " << put_copy_s
       << ", \"erase_copy_s\": " << erase_copy_s
       << ", \"query_median_s\": " << median(query_s)
       << ", \"query_p99_s\": " << percentile(query_s, 0.99)
       << ", \"query_mean_s\": " << query_total / static_cast<double>(queries.size())
       << ", \"scale\": " << scale << ", \"scaled_build_s\": " << scaled_build_s
       << ", \"scaled_build_cpu_s\": " << scaled_build_cpu_s << "}";
  std::ofstream(out_dir + "/figures.json") << json.str() << '\n';

  std::printf("text index: %zu documents (%.1f MB), %zu tokens, %zu postings, %zu terms\n", n,
              static_cast<double>(corpus_bytes) / 1e6, tokens, postings, index.term_count());
  std::printf("  character table (once per process)  %8.1f ms\n", table_seconds * 1e3);
  std::printf("  tokenize                            %8.1f ms   %6.2f s per 100k documents\n",
              tokenize_s * 1e3, tokenize_s * per100k);
  std::printf("  build (put, nothing shared)         %8.1f ms   %6.2f s per 100k documents\n",
              build_s * 1e3, build_s * per100k);
  std::printf("  rebuild from text (TextIndex::build)  %8.1f ms   %6.2f s per 100k documents"
              " (CPU, all threads: %.2f s)\n",
              rebuild_s * 1e3, rebuild_s * per100k, rebuild_cpu_s * per100k);
  std::printf("  put after a snapshot copy, each     %8.2f us\n", put_copy_s / static_cast<double>(n) * 1e6);
  std::printf("  erase after a snapshot copy, each   %8.2f us\n", erase_copy_s / static_cast<double>(n) * 1e6);
  std::printf("  query top 10: median %.1f us, p99 %.1f us, mean %.1f us\n", median(query_s) * 1e6,
              percentile(query_s, 0.99) * 1e6, query_total / static_cast<double>(queries.size()) * 1e6);
  if (scale > 1) {
    std::printf("  rebuild of %d copies (%zu documents)  %8.2f s   %6.2f s per 100k documents"
                " (CPU, all threads: %.2f s)\n",
                scale, n * static_cast<std::size_t>(scale), scaled_build_s,
                scaled_build_s * per100k / scale, scaled_build_cpu_s * per100k / scale);
  }
  return 0;
}
