// Rewriting a document with its bi-level images recompressed as JBIG2 generic regions. The
// document is read and changed on the calling thread (qpdf objects are not thread-safe);
// decoding and encoding run on worker threads, a bounded number of images at a time.
#include <sys/stat.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "entry_points.h"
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

// Decodes the image's samples and codes them as a JBIG2 stream whose decoded samples are the
// same (JBIG2Decode gives sample 0 for a 1 pixel, so the pixels coded are the inverted
// samples); with `verify` the stream is decoded again and compared before it is offered.
// Thread-safe.
Result<Jbig2Bytes> Recode(const ImageData& data, const EncodeOptions& options, uint64_t max_pixels,
                          bool verify) {
    try {
        Result<Image> pixels = DecodeSamples(data, max_pixels);
        if (!pixels.ok()) return pixels.error();
        InvertPixels(*pixels);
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

// Puts the new stream in place of the image's data when it is smaller.
void Apply(ListedImage& image, Result<Jbig2Bytes>& stream, PdfImageReport& report) {
    if (!stream.ok()) {
        report.outcome = PdfImageOutcome::kFailed;
        report.reason = stream.error().message;
        return;
    }
    if (stream->size() >= report.bytes_before) {
        report.outcome = PdfImageOutcome::kNotSmaller;
        return;
    }
    image.stream.replaceStreamData(std::string(stream->begin(), stream->end()),
                                   QPDFObjectHandle::newName("/JBIG2Decode"),
                                   QPDFObjectHandle::newNull());
    // 8-bit grey of 0 and 255 only, now 1-bit: the same /Decode maps sample 1 where it mapped
    // 255, so the image shows the same colours.
    if (image.eight_bit_grey) {
        image.stream.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
    }
    report.outcome = PdfImageOutcome::kRecompressed;
    report.bytes_after = stream->size();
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

std::string MiB(uint64_t bytes) {
    return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

struct Pending {
    size_t index;
    uint64_t bytes;  // CodingBytes
    // Boxed: a Result held straight in a future trips a false -Wfree-nonheap-object in g++ 12.
    std::future<std::unique_ptr<Result<Jbig2Bytes>>> stream;
};

Result<PdfOptimizeSummary> Optimize(const std::string& in_path, const std::string& out_path,
                                    const PdfOptimizeOptions& options,
                                    const PdfProgress& progress) {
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
    const EncodeOptions encode = StreamOptions(options.encode);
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
        Apply(images[oldest.index], *stream, summary.images[oldest.index]);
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
            report.reason = "recompressing it needs about " + MiB(bytes) +
                            ", more than the run's memory budget of " + MiB(budget) +
                            " (--memory MIB raises it)";
            report_done();
            continue;
        }
        // Older images finish first while this one would not fit beside them.
        while (!pending.empty() && budget != 0 && pending_bytes + bytes > budget) finish_oldest();
        Result<ImageData> data = grey ? ExtractGreyAsBilevel(images[i], options.max_pixels)
                                      : ExtractImageData(images[i], options.max_pixels);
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

    for (const PdfImageReport& report : summary.images) {
        summary.image_bytes_before += report.bytes_before;
        summary.image_bytes_after += report.bytes_after;
        if (report.outcome == PdfImageOutcome::kRecompressed) {
            ++summary.recompressed;
        } else {
            ++summary.kept;
        }
    }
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
                                       const PdfProgress& progress) {
    if (!options.dry_run && SameFile(in_path, out_path)) {
        return MakeError(out_path + ": is the input; write the optimized PDF to another file");
    }
    return GuardPdf<PdfOptimizeSummary>(
        in_path, [&] { return Optimize(in_path, out_path, options, progress); });
}

}  // namespace jb2host::documents
