#!/usr/bin/python3
"""Write a PDF of N pages that repeats the pages of IN.pdf in turn, each page with an image
stream of its own (a copy) while every image keeps referring to the same /JBIG2Globals stream.

    repeat_pdf_pages.py IN.pdf N OUT.pdf

qpdf does the reading and writing (its JSON form, version 2): `qpdf --pages` alone would share
one image object between the repeats, and a reader that decodes an image once per object would
then decode only the first few pages."""
import json
import subprocess
import sys
import tempfile


def main():
    source, count, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    document = json.loads(subprocess.run(["qpdf", "--json-output", source, "-"], check=True,
                                         capture_output=True).stdout)
    header, objects = document["qpdf"]
    catalog = objects["trailer"]["value"]["/Root"]
    pages_ref = objects["obj:" + catalog]["value"]["/Pages"]
    pages = objects["obj:" + pages_ref]["value"]
    originals = pages["/Kids"]
    next_id = header["maxobjectid"] + 1

    def new_object(value):
        nonlocal next_id
        ref = f"{next_id} 0 R"
        next_id += 1
        objects["obj:" + ref] = value
        return ref

    def copy_of(value):  # a direct copy of a value given directly or by reference
        if isinstance(value, str) and value.endswith(" R"):
            value = objects["obj:" + value]["value"]
        return json.loads(json.dumps(value))

    kids = []
    for n in range(count):
        page = json.loads(json.dumps(objects["obj:" + originals[n % len(originals)]]))
        resources = page["value"]["/Resources"] = copy_of(page["value"]["/Resources"])
        xobjects = resources["/XObject"] = copy_of(resources["/XObject"])
        for name, ref in xobjects.items():
            xobjects[name] = new_object(json.loads(json.dumps(objects["obj:" + ref])))
        kids.append(new_object(page))
    for ref in originals:
        del objects["obj:" + ref]
    pages["/Kids"], pages["/Count"] = kids, count
    header["maxobjectid"] = next_id - 1
    with tempfile.NamedTemporaryFile("w", suffix=".json") as edited:
        json.dump(document, edited)
        edited.flush()
        subprocess.run(["qpdf", "--json-input", edited.name, target], check=True)


if __name__ == "__main__":
    main()
