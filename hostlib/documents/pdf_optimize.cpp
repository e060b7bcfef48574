// Rewriting a document with its bi-level images recompressed as JBIG2 generic regions, or with
// symbols, one dictionary shared by the images. The document is read and changed on the calling
// thread (qpdf objects are not thread-safe; the symbol coder's workers take images out of it
// one at a time, under a lock, while that thread waits); decoding and encoding run on worker
// threads, a bounded number of images at a time.
#include <sys/stat.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "entry_points.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/symbols/symbol_coding.h"
#include "jb2host/system/byte_counts.h"
#include "jb2host/system/files.h"
#include "pdf_document.h"
#include "pdf_image_decode.h"
#include "pdf_jbig2_stream.h"
#include "system/parallel.h"

namespace jb2host::documents {
namespace {

using Jbig2Bytes = std::vector<uint8_t>;

// The options of the new streams: bare segments (no file header, no end segments), and
// TPGDON off, which PDF readers do not all decode the same way.
EncodeOptions StreamOptions(const EncodeOptions& given) {
    EncodeOptions options = given;
    options.tpgdon = false;
    options.no_marker = false;
    options.no_file_header = true;
    options.no_end_of_page = true;
    options.no_end_of_file = true;
    options.dpi_x = 0;
    options.dpi_y = 0;
    return options;
}

// The image's data out of the document (an 8-bit grey image as 1-bit samples). On the thread
// that owns the document.
Result<ImageData> Extract(const ListedImage& image, uint64_t max_pixels) {
    return image.eight_bit_grey ? ExtractGreyAsBilevel(image, max_pixels)
                                : ExtractImageData(image, max_pixels);
}

// The pixels a new stream codes: the image's samples, inverted. Thread-safe.
Result<Image> CodedPixels(const ImageData& data, uint64_t max_pixels) {
    Result<Image> pixels = DecodeSamples(data, max_pixels);
    if (pixels.ok()) InvertPixels(*pixels);
    return pixels;
}

// Decodes the image's samples and codes them as a JBIG2 stream whose decoded samples are the
// same (JBIG2Decode gives sample 0 for a 1 pixel, so the pixels coded are the inverted
// samples); with `verify` the stream is decoded again and compared before it is offered.
// Thread-safe.
Result<Jbig2Bytes> Recode(const ImageData& data, const EncodeOptions& options, uint64_t max_pixels,
                          bool verify) {
    try {
        Result<Image> pixels = CodedPixels(data, max_pixels);
        if (!pixels.ok()) return pixels.error();
        // A symbol-coded stream is decoded again by the encoder itself (with the page
        // decoder) unless verification is off.
        EncodeOptions stream_options = options;
        stream_options.no_verify = !verify;
        Result<Jbig2Bytes> stream = EncodeJbig2(*pixels, stream_options);
        if (!stream.ok() || !verify || options.symbols) return stream;
        Result<Jbig2Bytes> file = FrameJbig2Stream(*stream);
        if (!file.ok())
            return MakeError("the new JBIG2 stream is not readable: " + file.error().message);
        Result<Image> check = DecodeJbig2Bytes(*file, max_pixels);
        if (!check.ok())
            return MakeError("the new JBIG2 stream does not decode: " + check.error().message);
        if (!check->SamePixels(*pixels))
            return MakeError("the new JBIG2 stream decodes differently");
        return stream;
    } catch (const std::exception& error) {
        return MakeError(std::string("cannot recompress: ") + error.what());
    }
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

Status CheckDocument(QPDF& pdf, const std::string& path, const PdfOptimizeOptions& options) {
    if (NamesEncryption(pdf)) {
        return MakeError(path +
                         ": encrypted: jb2 does not rewrite encrypted PDFs (decrypt it "
                         "first, e.g. qpdf --decrypt)");
    }
    if (!options.force && HasSignature(pdf)) {
        return MakeError(path +
                         ": carries a digital signature, which recompressing would "
                         "break (--force rewrites it anyway)");
    }
    return {};
}

// Puts the JBIG2 stream in place of the image's data; `parms` its /DecodeParms (null: none).
void Replace(ListedImage& image, const Jbig2Bytes& stream, QPDFObjectHandle parms,
             PdfImageReport& report) {
    image.stream.replaceStreamData(std::string(stream.begin(), stream.end()),
                                   QPDFObjectHandle::newName("/JBIG2Decode"), parms);
    // 8-bit grey of 0 and 255 only, now 1-bit: the same /Decode maps sample 1 where it mapped
    // 255, so the image shows the same colours.
    if (image.eight_bit_grey) {
        image.stream.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
    }
    report.outcome = PdfImageOutcome::kRecompressed;
    report.bytes_after = stream.size();
}

// Puts the new stream in place of the image's data when it is smaller.
void Apply(ListedImage& image, const Result<Jbig2Bytes>& stream, PdfImageReport& report) {
    if (!stream.ok()) {
        report.outcome = PdfImageOutcome::kFailed;
        report.reason = stream.error().message;
        return;
    }
    if (stream->size() >= report.bytes_before) {
        report.outcome = PdfImageOutcome::kNotSmaller;
        return;
    }
    Replace(image, *stream, QPDFObjectHandle::newNull(), report);
}

void SetUpWriter(QPDF& pdf, QPDFWriter& writer, bool changed) {
    writer.setStreamDataMode(qpdf_s_preserve);
    writer.setDeterministicID(true);
    if (pdf.isLinearized()) writer.setLinearization(true);
    if (changed) writer.setMinimumPDFVersion("1.4");  // JBIG2Decode
}

// qpdf's warnings since the document was checked are faults of the document: an object it
// could not read is written as null, so the output would silently lack it. Unless the user
// accepts qpdf's repairs (--force), they fail the run.
class WarningWatch {
  public:
    WarningWatch(QPDF& pdf, const std::string& path, bool accept)
        : pdf_(pdf), path_(path), accept_(accept), seen_(pdf.numWarnings()) {}

    // Takes the warnings given so far as the image's own (its decoding already failed on them).
    void Settle() { seen_ = pdf_.numWarnings(); }

    Status Check(const char* doing) {
        if (accept_ || pdf_.numWarnings() <= seen_) {
            Settle();
            return {};
        }
        const std::vector<QPDFExc> warnings = pdf_.getWarnings();
        seen_ = 0;
        return MakeError(path_ + ": qpdf found the document damaged while " + doing + " (" +
                         warnings.back().what() +
                         "); --force accepts qpdf's repairs and writes what it could read");
    }

  private:
    QPDF& pdf_;
    const std::string& path_;
    bool accept_;
    size_t seen_;
};

Status Write(QPDF& pdf, const std::string& out_path, bool changed, WarningWatch& watch) {
    Result<AtomicOutput> output = AtomicOutput::Create(out_path);
    if (!output.ok()) return output.error();
    Result<std::FILE*> stream = output->stream();
    if (!stream.ok()) return stream.error();
    QPDFWriter writer(pdf);
    writer.setOutputFile(out_path.c_str(), *stream, false);
    SetUpWriter(pdf, writer, changed);
    writer.write();
    if (Status status = watch.Check("writing it"); !status) return status;  // nothing committed
    return output->Commit();
}

// The size the written document would have.
uint64_t WrittenSize(QPDF& pdf, bool changed) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    SetUpWriter(pdf, writer, changed);
    writer.write();
    return writer.getBufferSharedPointer()->getSize();
}

// One job codes on this thread as each result is needed: no thread to wake. A thread the
// system will not start (a process limit, no room for its stack) codes there too.
template <typename Work>
auto Launch(size_t jobs, Work work) {
    // Shared, so that the work (and the image data it holds) outlives a refused start uncopied.
    auto shared = std::make_shared<Work>(std::move(work));
    auto run = [shared] { return (*shared)(); };
    if (jobs > 1) {
        try {
            return std::async(std::launch::async, run);
        } catch (const std::system_error&) {
        }
    }
    return std::async(std::launch::deferred, run);
}

// The memory an image takes while it is coded: its samples, the new stream (no larger than
// they, or it is not kept) and, with verify, the samples decoded again; and its data.
uint64_t CodingBytes(const PdfImageInfo& info, bool verify) {
    return RowBytes(info.width) * info.height * (verify ? 3 : 2) + info.stream_bytes;
}

struct Pending {
    size_t index;
    uint64_t bytes;  // CodingBytes
    // Boxed: a Result held straight in a future trips a false -Wfree-nonheap-object in g++ 12.
    std::future<std::unique_ptr<Result<Jbig2Bytes>>> stream;
};

// What an image's coding alone leaves it: the new stream's bytes, or its old bytes when that
// coding failed or was not smaller.
uint64_t AloneBytes(const Result<Jbig2Bytes>& alone, uint64_t before) {
    return alone.ok() && alone->size() < before ? alone->size() : before;
}

// What sharing adds to the document beyond the streams' data, about: the /JBIG2Globals
// stream's object, and the /DecodeParms entry of each image that refers to it.
constexpr uint64_t kGlobalsObjectBytes = 64;
constexpr uint64_t kGlobalsReferenceBytes = 40;

// The images `shared` (more than one, each decoded by its coding alone, `alone`) coded
// together with one symbol dictionary, a /JBIG2Globals stream, and a dictionary of each
// image's own. The coder reads each image twice (to choose the shared symbols, then to code it
// against them): its data taken out of the document under a lock (qpdf's objects serve one
// thread at a time), decoded on the worker. The images whose stream is smaller so than their
// coding alone (and their old data) are replaced, with their /DecodeParms naming the globals,
// when the globals and those streams together are smaller than the same images coded alone;
// `replaced` marks them. `progress` follows the coder's passes; summary.shared_symbols says
// what was done.
void ShareSymbols(QPDF& pdf, const std::string& path, std::vector<ListedImage>& images,
                  const std::vector<size_t>& shared,
                  const std::vector<std::unique_ptr<Result<Jbig2Bytes>>>& alone,
                  const EncodeOptions& encode, const PdfOptimizeOptions& options, size_t jobs,
                  const PdfProgress& progress, PdfOptimizeSummary& summary,
                  std::vector<bool>& replaced) {
    auto library = FilterLibrary::Shared();
    if (!library.ok()) {
        summary.shared_symbols = "not shared: " + library.error().message;
        return;
    }
    std::mutex document;
    const SymbolPageReader read = [&](size_t k) -> Result<std::shared_ptr<const Image>> {
        const ListedImage& image = images[shared[k]];
        try {
            Result<ImageData> data = MakeError("not read");
            {
                const std::lock_guard<std::mutex> lock(document);
                data = Extract(image, options.max_pixels);
            }
            Result<Image> pixels =
                data.ok() ? CodedPixels(*data, options.max_pixels) : Result<Image>(data.error());
            if (!pixels.ok()) {
                return MakeError(ImageName(path, image.info) + ": " + pixels.error().message);
            }
            return std::make_shared<const Image>(std::move(*pixels));
        } catch (const std::exception& error) {
            return MakeError(ImageName(path, image.info) + ": " + error.what());
        }
    };
    // The workers hold an image each: no more of them than the memory budget has room for.
    uint64_t largest = 1;
    for (size_t i : shared) largest = std::max(largest, CodingBytes(images[i].info, false));
    if (options.memory_budget != 0) {
        jobs = std::clamp<uint64_t>(options.memory_budget / largest, 1, jobs);
    }
    // (Reached only with --symbols: `encode` asks for symbols already.) Each image's coding
    // alone is the one it has: the coder codes the images against the shared symbols only, and
    // leaves out those they do not make smaller than that.
    EncodeOptions symbols = encode;
    symbols.no_verify = !options.verify;
    std::vector<uint64_t> alone_bytes;
    for (size_t i : shared) {
        alone_bytes.push_back(AloneBytes(*alone[i], summary.images[i].bytes_before));
    }
    SymbolDocumentStats stats;
    SymbolProgress passes;
    if (progress) passes = [&progress](size_t done, size_t total) { progress(done, total); };
    auto pages = EncodeSharedSymbolPdfPages(shared.size(), read, alone_bytes, symbols, **library,
                                            static_cast<unsigned>(jobs), &stats, passes);
    if (!pages.ok()) {
        summary.shared_symbols = "not shared: " + pages.error().message;
        return;
    }
    // The images the shared symbols make smaller, and what they take alone and shared.
    std::vector<size_t> users;
    uint64_t apart = 0, together = 0;
    for (size_t k = 0; k < shared.size(); ++k) {
        if (!stats.pages[k].symbols_used) continue;
        users.push_back(k);
        apart += alone_bytes[k];
        together += (*pages)[k].jbig2_segments.size();
    }
    // Every image taken refers to the globals (none are taken when nothing is shared).
    const std::shared_ptr<const std::vector<uint8_t>>& globals = pages->front().jbig2_globals;
    if (globals)
        together += kGlobalsObjectBytes + globals->size() + users.size() * kGlobalsReferenceBytes;
    if (users.empty() || !globals || together >= apart) {
        summary.shared_symbols = "not shared: no smaller than each image coded alone";
        return;
    }
    QPDFObjectHandle globals_stream =
        QPDFObjectHandle::newStream(&pdf, std::string(globals->begin(), globals->end()));
    for (size_t k : users) {
        QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
        parms.replaceKey("/JBIG2Globals", globals_stream);
        Replace(images[shared[k]], (*pages)[k].jbig2_segments, parms, summary.images[shared[k]]);
        replaced[shared[k]] = true;
    }
    summary.shared_symbol_bytes = globals->size();
    summary.shared_symbols = "one dictionary of " + Counted(stats.global_symbols, "symbols") +
                             " (" + Grouped(globals->size()) + " bytes) shared by " +
                             Counted(users.size(), "images");
}

// With --symbols: the images coded alone (`coded`, their results in `alone`) are coded again
// together, with one dictionary, when there are several, and the smaller kept.
void CodeWithSymbols(QPDF& pdf, const std::string& path, std::vector<ListedImage>& images,
                     const std::vector<size_t>& coded,
                     const std::vector<std::unique_ptr<Result<Jbig2Bytes>>>& alone,
                     const EncodeOptions& encode, const PdfOptimizeOptions& options, size_t jobs,
                     const PdfProgress& progress, PdfOptimizeSummary& summary) {
    std::vector<size_t> decoded;
    for (size_t i : coded) {
        if (alone[i]->ok()) decoded.push_back(i);
    }
    // One image shares with none: it keeps its coding alone.
    std::vector<bool> replaced(images.size(), false);
    if (decoded.size() > 1) {
        ShareSymbols(pdf, path, images, decoded, alone, encode, options, jobs, progress, summary,
                     replaced);
    }
    for (size_t i : coded) {
        if (!replaced[i]) Apply(images[i], *alone[i], summary.images[i]);
    }
}

Result<PdfOptimizeSummary> Optimize(const std::string& in_path, const std::string& out_path,
                                    const PdfOptimizeOptions& options, const PdfProgress& progress,
                                    const PdfProgress& shared_progress) {
    Result<std::unique_ptr<QPDF>> opened = OpenPdf(in_path, options.memory_budget);
    if (!opened.ok()) return opened.error();
    QPDF& pdf = **opened;
    if (Status status = CheckDocument(pdf, in_path, options); !status) return status.error();

    // A document qpdf had to repair on opening is rewritten only when asked: the output would
    // hold what qpdf recovered, which may be less than the file held (pages, images, the rest of
    // a stream). Later warnings are the watch's.
    PdfOptimizeSummary summary;
    summary.damage = DamageReport(pdf, in_path);
    if (!summary.damage.empty() && !options.force) {
        return MakeError(summary.damage +
                         "; jb2 optimize refuses it (--force writes what qpdf recovered)");
    }
    WarningWatch watch(pdf, in_path, options.force);
    std::vector<ListedImage> images = ListImages(pdf);
    if (Status status = watch.Check("reading its pages"); !status) return status.error();
    summary.images_seen = images.size();
    summary.images.resize(images.size());
    // With --symbols each image is coded alone first, with a dictionary of its own or as the
    // generic region, the smaller (never larger than without symbols): what is kept when one
    // dictionary for all does not pay, and what it must beat.
    const bool symbols = options.encode.symbols;
    const EncodeOptions encode = StreamOptions(options.encode);
    std::vector<std::unique_ptr<Result<Jbig2Bytes>>> alone(images.size());
    std::vector<size_t> coded;
    const size_t jobs = options.jobs != 0 ? options.jobs : ProcessorCount();
    uint64_t done = 0;
    auto report_done = [&] {
        ++done;
        if (progress) progress(done, images.size());
    };
    std::deque<Pending> pending;
    uint64_t pending_bytes = 0;
    auto finish_oldest = [&] {
        Pending oldest = std::move(pending.front());
        pending.pop_front();
        pending_bytes -= oldest.bytes;
        std::unique_ptr<Result<Jbig2Bytes>> stream = oldest.stream.get();
        if (symbols) {
            alone[oldest.index] = std::move(stream);
            coded.push_back(oldest.index);
        } else {
            Apply(images[oldest.index], *stream, summary.images[oldest.index]);
        }
        report_done();
    };
    for (size_t i = 0; i < images.size(); ++i) {
        PdfImageReport& report = summary.images[i];
        report.image = images[i].info;
        report.bytes_before = report.bytes_after = images[i].info.stream_bytes;
        const bool grey = images[i].eight_bit_grey;
        if (!grey && (!images[i].info.bilevel || !images[i].info.decodable)) {
            report.outcome = images[i].info.bilevel ? PdfImageOutcome::kNotDecodable
                                                    : PdfImageOutcome::kNotBilevel;
            report.reason = images[i].info.reason;
            report_done();
            continue;
        }
        const uint64_t pixels = uint64_t{images[i].info.width} * images[i].info.height;
        if (options.max_pixels != 0 && pixels > options.max_pixels) {
            report.outcome = PdfImageOutcome::kOverLimit;
            report.reason = std::to_string(pixels) + " pixels, more than --max-pixels " +
                            std::to_string(options.max_pixels);
            report_done();
            continue;
        }
        const uint64_t bytes = CodingBytes(images[i].info, options.verify);
        const uint64_t budget = options.memory_budget;
        if (budget != 0 && bytes > budget) {
            report.outcome = PdfImageOutcome::kFailed;
            report.reason = "recompressing it needs about " + RoundedUpMiB(bytes) +
                            ", more than the run's memory budget of " + RoundedUpMiB(budget) +
                            " (--memory MIB raises it)";
            report_done();
            continue;
        }
        // Older images finish first while this one would not fit beside them.
        while (!pending.empty() && budget != 0 && pending_bytes + bytes > budget) finish_oldest();
        Result<ImageData> data = Extract(images[i], options.max_pixels);
        if (!data.ok()) {
            watch.Settle();
            // A grey image that is not black and white only stays what it is.
            report.outcome = grey ? PdfImageOutcome::kNotBilevel : PdfImageOutcome::kFailed;
            report.reason = data.error().message;
            report_done();
            continue;
        }
        auto recode = [data = std::move(*data), &encode, &options] {
            return std::make_unique<Result<Jbig2Bytes>>(
                Recode(data, encode, options.max_pixels, options.verify));
        };
        pending.push_back({i, bytes, Launch(jobs, std::move(recode))});
        pending_bytes += bytes;
        while (pending.size() >= jobs) finish_oldest();
    }
    while (!pending.empty()) finish_oldest();
    if (symbols) {
        CodeWithSymbols(pdf, in_path, images, coded, alone, encode, options, jobs, shared_progress,
                        summary);
    }

    for (const PdfImageReport& report : summary.images) {
        summary.image_bytes_before += report.bytes_before;
        summary.image_bytes_after += report.bytes_after;
        if (report.outcome == PdfImageOutcome::kRecompressed) {
            ++summary.recompressed;
        } else {
            ++summary.kept;
        }
    }
    // The images' data now includes the dictionary they share.
    summary.image_bytes_after += summary.shared_symbol_bytes;
    summary.file_bytes_before = FileSize(in_path);
    if (options.dry_run) {
        summary.file_bytes_after = WrittenSize(pdf, summary.recompressed != 0);
        return summary;
    }
    if (Status status = Write(pdf, out_path, summary.recompressed != 0, watch); !status) {
        return status.error();
    }
    summary.file_bytes_after = FileSize(out_path);
    return summary;
}

}  // namespace

Result<PdfOptimizeSummary> OptimizePdf(const std::string& in_path, const std::string& out_path,
                                       const PdfOptimizeOptions& options,
                                       const PdfProgress& progress,
                                       const PdfProgress& shared_progress) {
    if (!options.dry_run && SameFile(in_path, out_path)) {
        return MakeError(out_path + ": is the input; write the optimized PDF to another file");
    }
    return GuardPdf<PdfOptimizeSummary>(
        in_path, [&] { return Optimize(in_path, out_path, options, progress, shared_progress); });
}

}  // namespace jb2host::documents
