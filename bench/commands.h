// The commands of the one benchmark program; each takes its own arguments, argv[0] its name.
#pragma once

int interpolationQuality(int argc, char** argv);
int clipScore(int argc, char** argv);
int fastObjects(int argc, char** argv);
int motionAccuracy(int argc, char** argv);
int retimePlan(int argc, char** argv);
int shakeClip(int argc, char** argv);
int shakeResidual(int argc, char** argv);
