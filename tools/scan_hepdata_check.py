#!/usr/bin/python3
"""Reads a scan's HEPData files as HEPData itself does (PyYAML, YAML 1.1) and checks the record.

    scan_hepdata_check.py DATA.yaml SUBMISSION.yaml

Every value must read as a number (float or int), or be the missing value '-'; every dependent
variable must have as many values as the independent one and the qualifiers CL, Method and
Exclusion type; the submission must be a comment document and a table document whose data_file
is DATA.yaml's name.
"""
import os
import sys

import yaml


def fail(text):
    print("hepdata check: " + text)
    sys.exit(1)


def main():
    data_path, submission_path = sys.argv[1], sys.argv[2]
    with open(data_path) as f:
        data = yaml.safe_load(f)
    indep = data["independent_variables"]
    if len(indep) != 1:
        fail("one independent variable expected")
    masses = [v["value"] for v in indep[0]["values"]]
    if not masses or not all(isinstance(m, (int, float)) for m in masses):
        fail("masses that are not numbers: %r" % masses[:5])
    if "units" not in indep[0]["header"]:
        fail("the mass has no units")
    deps = data["dependent_variables"]
    if not deps:
        fail("no dependent variable")
    for dep in deps:
        values = [v["value"] for v in dep["values"]]
        if len(values) != len(masses):
            fail("%s: %d values for %d masses" % (dep["header"]["name"], len(values), len(masses)))
        for v in values:
            if not (isinstance(v, (int, float)) or v == "-"):
                fail("%s: value %r is neither a number nor '-'" % (dep["header"]["name"], v))
        names = {q["name"] for q in dep["qualifiers"]}
        for needed in ("CL", "Method", "Exclusion type"):
            if needed not in names:
                fail("%s: no qualifier %s" % (dep["header"]["name"], needed))
    with open(submission_path) as f:
        docs = [d for d in yaml.safe_load_all(f) if d is not None]
    if len(docs) != 2 or "comment" not in docs[0]:
        fail("the submission is not a comment document and a table document")
    table = docs[1]
    for key in ("name", "description", "keywords", "data_file"):
        if key not in table:
            fail("the table document has no " + key)
    if len(table["name"]) > 64:
        fail("table name longer than 64 characters")
    if table["data_file"] != os.path.basename(data_path):
        fail("data_file %r is not %r" % (table["data_file"], os.path.basename(data_path)))
    print("hepdata check: %d masses, %d dependent variables" % (len(masses), len(deps)))


if __name__ == "__main__":
    main()
