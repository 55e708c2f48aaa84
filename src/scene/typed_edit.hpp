#pragma once
// The typed writes of an Edit: set, set_project, remove, observe and the take-over and replace
// of translations. Defined beside the edit by its typed half.
