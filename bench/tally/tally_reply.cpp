// Cleaning and scanning a 10 MiB TallyPrime reply, against a plain copy of the same bytes.
// Result rows (see bench/table.js) on standard output, throughputs on standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "worker/companies.hpp"
#include "worker/tally_client.hpp"

namespace {

constexpr std::size_t kReplyBytes = 10 * 1024 * 1024;
constexpr int kRuns = 21;

// A company-list reply of ordinary text: indented elements, names with references and
// non-ASCII letters, and every so often a control character or a numeric reference.
std::string make_reply() {
  const char* names[] = {"Asha Home &amp; Kitchen", "Bharat Retail",
                         "\xE0\xA4\xAD\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA4\xA4 Foods",
                         "Chetan &#38; Sons", "Deepa \xE2\x82\xB9 Mart"};
  const char* noise[] = {"\x01", "\x0B", "&#65;", "&#x1F;", "&#xD800;", "&lt;", "\xEF\xBF\xBE", ""};
  std::string out = "<ENVELOPE>\n <BODY>\n  <DATA>\n   <COLLECTION>\n";
  for (unsigned k = 0; out.size() < kReplyBytes - 400; ++k) {
    out += "    <COMPANY NAME=\"";
    out += names[k % 5];
    out += ' ' + std::to_string(k) + "\" RESERVEDNAME=\"\">\n";
    out += "     <GUID TYPE=\"String\">3f2a9c1e-7b4d-4e8a-9c21-" + std::to_string(100000 + k) +
           "</GUID>\n";
    out += "     <CMPGSTIN TYPE=\"String\"></CMPGSTIN>\n";
    out += "     <GSTREGISTRATIONNUMBER TYPE=\"String\">29AAACA1234A1Z5";
    out += noise[k % 8];
    out += "</GSTREGISTRATIONNUMBER>\n";
    out += "     <STARTINGFROM TYPE=\"Date\">20240401</STARTINGFROM>\n";
    out += "     <ADDRESS>12, MG Road, Bengaluru 560001 &amp; annexe</ADDRESS>\n";
    out += "    </COMPANY>\n";
  }
  out += "   </COLLECTION>\n  </DATA>\n </BODY>\n</ENVELOPE>\n";
  out.resize(kReplyBytes, ' ');
  return out;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class F>
double seconds(F&& work) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

volatile std::size_t sink;

}  // namespace

int main() {
  const std::string reply = make_reply();
  const std::string cleaned = murva::worker::sanitize_tally_xml(reply);
  const double mib = static_cast<double>(reply.size()) / (1024.0 * 1024.0);

  // The three are timed in turns, so that a busy machine slows each of them alike.
  std::vector<double> copy_times, sanitize_times, parse_times;
  std::size_t found = 0;
  for (int r = 0; r < kRuns; ++r) {
    copy_times.push_back(seconds([&] {
      std::string c(reply);
      sink = c.size();
    }));
    sanitize_times.push_back(
        seconds([&] { sink = murva::worker::sanitize_tally_xml(reply).size(); }));
    parse_times.push_back(seconds([&] {
      found = murva::worker::parse_companies(cleaned).size();
      sink = found;
    }));
  }
  const double copy = median(copy_times), sanitize = median(sanitize_times),
               parse = median(parse_times);

  std::printf(
      "bench-row\tsanitize_tally_xml: 10 MiB company-list reply\t%.3f\tms\ta plain copy of the "
      "same bytes\t%.3f\tratio<=4\n",
      sanitize * 1e3, copy * 1e3);
  std::printf(
      "bench-row\tparse_companies: the cleaned reply\t%.3f\tms\ta plain copy of the same "
      "bytes\t%.3f\t-\n",
      parse * 1e3, copy * 1e3);
  std::fprintf(stderr, "tally reply: %.1f MiB, %zu companies, median of %d runs\n", mib, found,
               kRuns);
  std::fprintf(stderr,
               "  copy %.1f MiB/s, sanitize_tally_xml %.1f MiB/s, parse_companies %.1f MiB/s\n",
               mib / copy, mib / sanitize, mib / parse);
  return 0;
}
