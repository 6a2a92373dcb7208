import sys

if sys.argv[1:2] == ["view"]:
    # Pictures of a result: beside the stack command line, not one of its commands.
    from .view import main

    sys.exit(main(sys.argv[2:]))

from .cli import main

sys.exit(main())
