"""Checks JSON capture records against the record schema.

    python3 validate_records.py SCHEMA FILE...

Each FILE is JSON Lines: one record a line.  Prints every record that the
schema (JSON Schema draft 2020-12) refuses, with the reasons, and exits 1
when there was one; 2 when a file cannot be read or a line is not JSON.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    refused = checked = 0
    for name in argv[2:]:
        with open(name, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                try:
                    record = json.loads(line)
                except ValueError as e:
                    print(f"{name}:{number}: not JSON: {e}")
                    return 2
                checked += 1
                errors = sorted(validator.iter_errors(record), key=str)
                if errors:
                    refused += 1
                    print(f"{name}:{number}: {line.rstrip()}")
                    for e in errors:
                        print(f"  {e.message}")
    if checked == 0:
        print("no records to check")
        return 2
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
